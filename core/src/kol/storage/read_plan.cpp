#include "kol/storage/read_plan.h"

#include <algorithm>
#include <bit>

#include "kol/storage/params.h"
#include "kol/storage/scope_kept.h"

namespace kol::storage {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2);
  return h;
}

// Boxes of one node, at most. Asks of a node that does not fold by region merge pairwise where
// they overlap (or touch, both kept); where more than `kApartMax` boxes stay apart, they are
// rounded out to a grid of cells as long as the longest of them (`round_to_cells`) and merge again,
// so that the fragments that the wraps of rolls and the halos of stencils add at every level fall
// into a few cells instead of adding boxes level after level; past `kBoxesMax` even so, one box
// covers them all. The asks of a node that folds by region, and those of readers that fold, are
// boxes of their own, the first `kBoxesMax` of them; the others are read as evaluations of their
// own.
constexpr std::size_t kBoxesMax = 64;
constexpr std::size_t kApartMax = 16;
// Asks of one plan, at most: the rest are read as evaluations of their own.
constexpr std::size_t kAsksMax = std::size_t{1} << 20;

double volume(std::span<const IndexRange> r) {
  double v = 1;
  for (const IndexRange& x : r) v *= static_cast<double>(x.len());
  return v;
}

Region bounding(std::span<const IndexRange> a, std::span<const IndexRange> b) {
  Region r = Region::from(a);
  for (std::size_t d = 0; d < r.size(); ++d) r[d] = IndexRange{std::min(a[d].begin, b[d].begin), std::max(a[d].end, b[d].end)};
  return r;
}

// Each region rounded out to a grid of cells anchored at index 0 (clipped to the node's shape), the
// duplicates dropped. A cell is as long along each dim as the longest of the regions, to the next
// power of two, times 2^`grow`: a fragment grows to at most a cell, and the fragments near one
// another fall into the same few cells.
void round_to_cells(std::span<const std::uint64_t> shape, std::vector<Region>& regions, unsigned grow) {
  for (std::size_t d = 0; d < shape.size(); ++d) {
    std::uint64_t longest = 1;
    for (const Region& r : regions) longest = std::max(longest, r[d].len());
    // No wrap: a shape's extent is below 2^62, and so is the cell while it is below the extent.
    const std::uint64_t cell = longest >= shape[d] ? shape[d] : std::min(shape[d], std::bit_ceil(longest) << grow);
    for (Region& r : regions) {
      const std::uint64_t end_cells = r[d].end / cell + (r[d].end % cell != 0);
      r[d] = IndexRange{r[d].begin / cell * cell, std::min(shape[d], end_cells * cell)};
    }
  }
  std::ranges::sort(regions, [](const Region& a, const Region& b) {
    return std::ranges::lexicographical_compare(a.span(), b.span(), [](const IndexRange& x, const IndexRange& y) {
      return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
    });
  });
  const auto same = [](const Region& a, const Region& b) { return std::ranges::equal(a.span(), b.span()); };
  regions.erase(std::unique(regions.begin(), regions.end(), same), regions.end());
}

// Whether two boxes of a region-invariant node (each serving `asks_a`, `asks_b` asks) are better
// one: they overlap, or they touch and both are kept anyway (asked more than once; a box asked once
// is read straight into its reader's destination, which one box for two would give up). Only
// where the covering box computes no more than the two apart: a row band and a column band cross
// in a corner, and their cover is the whole; two touching boxes are one only where their union is
// a box. Without the touching rule, the bands a roll's wrap adds at every step would stay apart
// and pass `kBoxesMax` within a few dozen steps.
bool mergeable_pair(std::span<const IndexRange> a, std::uint32_t asks_a, std::span<const IndexRange> b,
                    std::uint32_t asks_b) {
  if (!regions_overlap(a, b) && !(asks_a > 1 && asks_b > 1 && regions_touch(a, b))) return false;
  return volume(bounding(a, b).span()) <= volume(a) + volume(b);
}

// Merges the boxes (each serving `counts` asks) pairwise until no two are better one: a merged box
// may reach boxes that neither of its parts touched.
void merge_boxes(std::vector<Region>& regions, std::vector<std::uint32_t>& counts) {
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < regions.size() && !changed; ++i) {
      for (std::size_t j = i + 1; j < regions.size(); ++j) {
        if (!mergeable_pair(regions[i].span(), counts[i], regions[j].span(), counts[j])) continue;
        regions[i] = bounding(regions[i].span(), regions[j].span());
        counts[i] += counts[j];
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
        counts.erase(counts.begin() + static_cast<std::ptrdiff_t>(j));
        changed = true;
        break;
      }
    }
  }
}

bool is_whole(const ArrayStorage& node, std::span<const IndexRange> region) {
  const std::span<const std::uint64_t> shape = node.shape();
  for (std::size_t d = 0; d < region.size(); ++d) {
    if (region[d].begin != 0 || region[d].end != shape[d]) return false;
  }
  return true;
}

}  // namespace

bool direct_memory(const ArrayStorageAny& handle) {
  return handle.as_compact() == nullptr && (handle.spec().flags() & SPEC_FLAG_DIRECT) != 0;
}

std::size_t key_hash(const ArrayStorage* held, std::span<const IndexRange> region) {
  std::uint64_t h = reinterpret_cast<std::uintptr_t>(held);
  for (const IndexRange& r : region) h = mix(mix(h, r.begin), r.end);
  return static_cast<std::size_t>(h);
}

void ReadPlanner::ask(const ArrayStorageAny& handle, std::span<const IndexRange> region) {
  if (visit_ != nullptr) {
    visit_(state_, handle, region);
  } else {
    plan_->add_ask(handle, region, false);
  }
}

void ReadPlanner::ask_through(const ArrayStorage& storage, std::span<const IndexRange> region) {
  if (const auto* handle = dynamic_cast<const ArrayStorageAny*>(&storage)) {
    ask(*handle, region);
  } else if (plan_ != nullptr && storage.folds_by_region() && !plan_->asking_own_) {
    // A node held by value that folds: its reads are asks of their own, as its holder's would be.
    plan_->asking_own_ = true;
    storage.plan_reads(region, *this);
    plan_->asking_own_ = false;
  } else {
    storage.plan_reads(region, *this);
  }
}

void ReadPlanner::ask_scoped(const ArrayStorageAny& handle, std::span<const IndexRange> region) {
  if (visit_ != nullptr || scope_->holds(handle.storage(), region)) return;
  plan_->add_ask(handle, region, true);
}

void ReadPlan::clear() noexcept {
  node_of_.clear();
  nodes_.clear();
  ask_of_.clear();
  asks_.clear();
  boxes_.clear();
  queue_.clear();
  asking_own_ = false;
  dropped_own_ = false;
}

void ReadPlan::add_ask(const ArrayStorageAny& handle, std::span<const IndexRange> region, bool scoped) {
  if (region_empty(region) || direct_memory(handle)) return;
  if (asks_.size() >= kAsksMax) {
    dropped_own_ = dropped_own_ || asking_own_;
    return;
  }
  const ArrayStorage* held = &handle.storage();
  // A reader that folds takes no part of what the scope keeps.
  if (!asking_own_ && scope_->covering(*held, region) != nullptr) return;
  const auto [node_it, new_node] = node_of_.try_emplace(held, static_cast<std::uint32_t>(nodes_.size()));
  if (new_node) {
    nodes_.push_back(Node{handle.seq(), handle.meta().region_invariant, kNone});
    queue_.emplace_back(handle.seq(), held);
    std::ranges::push_heap(queue_);
  }
  const std::uint32_t node = node_it->second;
  if (const auto it = ask_of_.find(KeyView{held, region}); it != ask_of_.end()) {
    Ask& a = asks_[it->second];
    // Later scoped readers find the result kept for the scope.
    if (!(scoped && a.scoped)) ++a.count;
    a.scoped = a.scoped || scoped;
    a.from_part = a.from_part || asking_part_;
    a.own = a.own || asking_own_;
    return;
  }
  const auto id = static_cast<std::uint32_t>(asks_.size());
  const auto entry = ask_of_.emplace(Key{held, Region::from(region)}, id).first;
  asks_.push_back(Ask{&entry->first, node, nodes_[node].first_ask, 1, 0, 0, scoped, asking_part_, asking_own_});
  nodes_[node].first_ask = id;
}

void ReadPlan::build(const ArrayStorage& root, std::span<const IndexRange> region, const ScopeKept& scope,
                     bool own) {
  clear();
  scope_ = &scope;
  ReadPlanner planner(*this, scope);
  asking_part_ = !is_whole(root, region);
  // As a handle answers for its whole chain, the root's own fold is that of what it holds.
  const auto* handle = dynamic_cast<const ArrayStorageAny*>(&root);
  asking_own_ = own || (handle != nullptr ? handle->storage() : root).folds_by_region();
  root.plan_reads(region, planner);
  while (!queue_.empty()) {
    std::ranges::pop_heap(queue_);
    const ArrayStorage* held = queue_.back().second;
    queue_.pop_back();
    plan_node(*held, node_of_.at(held), planner);
  }
}

void ReadPlan::plan_node(const ArrayStorage& held, std::uint32_t node, ReadPlanner& planner) {
  // Every reader of the node is planned by now (record numbers fall along every edge).
  std::vector<std::uint32_t>& ids = scratch_ids_;
  ids.clear();
  for (std::uint32_t a = nodes_[node].first_ask; a != kNone; a = asks_[a].next) ids.push_back(a);
  // The asks that may take a part of a box that covers them first, in their order; then those
  // served only a box of their own region (every ask of a node that folds by region, the asks of
  // readers that fold).
  const bool invariant = nodes_[node].mergeable;
  const std::size_t sharing = static_cast<std::size_t>(
      std::ranges::stable_partition(ids, [&](std::uint32_t id) { return invariant && !asks_[id].own; }).begin() -
      ids.begin());
  std::vector<Region>& regions = scratch_regions_;
  regions.clear();
  for (std::size_t k = 0; k < sharing; ++k) regions.push_back(asks_[ids[k]].key->region);
  if (sharing > 1) {
    // Asks served by each region, so that two kept boxes that touch can be one; a box rounded to
    // the cells serves many.
    std::vector<std::uint32_t>& counts = scratch_counts_;
    counts.clear();
    const auto to_cells = [&](unsigned grow) {
      round_to_cells(held.shape(), regions, grow);
      counts.assign(regions.size(), 2);
    };
    if (regions.size() > kBoxesMax) {
      // Too many to merge pairwise: coarser cells until few enough (one box of the whole shape at
      // the end).
      for (to_cells(0); regions.size() > kBoxesMax;) to_cells(1);
    } else {
      for (std::size_t k = 0; k < sharing; ++k) counts.push_back(asks_[ids[k]].count);
    }
    merge_boxes(regions, counts);
    if (regions.size() > kApartMax) {
      to_cells(0);
      merge_boxes(regions, counts);
    }
  }
  const std::size_t shared_boxes = regions.size();
  // The asks of their own: a box each, the first `kBoxesMax`; the rest are unforeseen reads.
  const std::size_t own = std::min(ids.size() - sharing, kBoxesMax);
  for (std::size_t k = 0; k < own; ++k) regions.push_back(asks_[ids[sharing + k]].key->region);
  const auto first = static_cast<std::uint32_t>(boxes_.size());
  for (const Region& r : regions) boxes_.push_back(Box{r});
  for (std::size_t k = 0; k < ids.size(); ++k) {
    Ask& a = asks_[ids[k]];
    std::uint32_t b = kNone;
    if (k >= sharing) {
      if (k - sharing < own) b = first + static_cast<std::uint32_t>(shared_boxes + (k - sharing));
    } else {
      // Merging and rounding only grow the regions: one of them holds the ask.
      b = first;
      while (!region_contains(boxes_[b].region.span(), a.key->region.span())) ++b;
    }
    a.box = b;
    if (b == kNone) continue;  // not planned
    a.left = a.count;
    boxes_[b].asks += a.count;
    boxes_[b].own = boxes_[b].own || a.own;
  }
  nodes_[node].first_box = first;
  nodes_[node].box_count = static_cast<std::uint32_t>(regions.size());
  const bool from_part = invariant && std::ranges::any_of(ids, [&](std::uint32_t id) { return asks_[id].from_part; });
  // Planning the reads adds nodes and asks, never boxes: `box` stays where it is. The reads of a
  // box of its own, and those of a node that folds, are asks of their own.
  const bool folds = held.folds_by_region();
  for (std::uint32_t b = first; b < first + regions.size(); ++b) {
    Box& box = boxes_[b];
    asking_own_ = folds || box.own;
    asking_part_ = !is_whole(held, box.region.span());
    // Where the reads of a part spread to the whole node: the node that later pieces ask again.
    box.for_scope = !asking_part_ && from_part;
    held.plan_reads(box.region.span(), planner);
  }
  asking_own_ = false;
}

double ReadPlan::work() const {
  double elements = 0;
  for (const Box& b : boxes_) elements += volume(b.region.span());
  return elements;
}

double ReadPlan::largest_box() const {
  double most = 0;
  for (const Box& b : boxes_) most = std::max(most, volume(b.region.span()));
  return most;
}

ReadPlan::Box* ReadPlan::box_of(const ArrayStorage& held, std::span<const IndexRange> region) {
  const auto it = ask_of_.find(KeyView{&held, region});
  if (it == ask_of_.end() || asks_[it->second].box == kNone) return nullptr;
  return &boxes_[asks_[it->second].box];
}

ReadPlan::Found ReadPlan::find(const ArrayStorage& held, std::span<const IndexRange> region) {
  if (const auto it = ask_of_.find(KeyView{&held, region}); it != ask_of_.end()) {
    Ask& a = asks_[it->second];
    if (a.box == kNone) return {nullptr, false, a.own};
    Box& box = boxes_[a.box];
    if (a.left != 0) {
      --a.left;
      return {&box, true};
    }
    if (box.asks != 0 || box.kept) return {&box, false};
    return {nullptr, false, a.own};
  }
  // Unforeseen, perhaps by a reader that folds when such asks went unplanned. A part of a box is
  // the read's own bytes only where they do not follow the region (nor their reader's layout).
  if (dropped_own_) return {nullptr, false, true};
  const auto node = node_of_.find(&held);
  if (node == node_of_.end()) return {};
  const Node& n = nodes_[node->second];
  if (!n.mergeable) return {};
  for (std::uint32_t b = n.first_box; b < n.first_box + n.box_count; ++b) {
    Box& box = boxes_[b];
    if ((box.asks != 0 || box.kept) && region_contains(box.region.span(), region)) return {&box, false};
  }
  return {};
}

}  // namespace kol::storage
