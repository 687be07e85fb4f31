#include "kol/storage/shared/read_plan.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "kol/storage/params.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/region_key.h"
#include "kol/storage/shared/scope_kept.h"

namespace kol::storage {

namespace {

// Boxes of one node, at most. A node's asks merge pairwise where they overlap (or touch, both
// kept); where more than `kApartMax` boxes stay apart, they are rounded out to a grid of cells as
// long as the longest of them (`round_to_cells`) and merge again, so that the fragments that the
// wraps of rolls and the halos of stencils add at every level fall into a few cells instead of
// adding boxes level after level. More than `kBoxesMax` asks are too many to merge pairwise: they
// are rounded out to ever coarser cells first, until at most `kBoxesMax` remain (at the coarsest,
// one box of the node's whole shape).
constexpr std::size_t kBoxesMax = 64;
constexpr std::size_t kApartMax = 16;
// Asks of one plan, at most: the reads asked past it go unplanned, served as the reads the plan did
// not foresee are (`ReadPlan::find`).
constexpr std::size_t kAsksMax = std::size_t{1} << 20;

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

// Boxes of one node past which it is crowded: the rows of a halo shaped as a diamond (a stencil
// over two dims wraps one row a step at each side, each row a little wider than the next) or the
// fragments of many wraps, which would pass `kApartMax` within a few levels and be rounded out to
// cells far larger than their asks. Then touching boxes merge whatever their asks, and a cover may
// compute up to `kCrowdedSlack` times what its two boxes do.
constexpr std::size_t kCrowdedMin = 4;
constexpr double kCrowdedSlack = 1.5;

// Whether two boxes of a node (each serving `asks_a`, `asks_b` asks) are better one: they overlap,
// or they touch and one of them is kept anyway (asked more than once; two boxes asked once stay
// apart, each read straight into its reader's destination, unless the node is `crowded`). Only
// where the covering box computes no more than the two apart (or, crowded, `kCrowdedSlack` times
// that): a row band and a column band cross in a corner, and their cover is the whole; two
// touching boxes are one only where their union is a box. Without the touching rule, the rows a
// roll's wrap adds at every step would stay apart and pass `kBoxesMax` within a few dozen steps;
// and a row asked once beside a kept band would be read straight, down a chain of such rows, each
// holding the kept band it reads below it until the chain's first reader comes: one kept band per
// level of a deep stencil.
bool mergeable_pair(std::span<const IndexRange> a, std::uint32_t asks_a, std::span<const IndexRange> b,
                    std::uint32_t asks_b, bool crowded) {
  if (!regions_overlap(a, b) && !((crowded || asks_a > 1 || asks_b > 1) && regions_touch(a, b))) return false;
  const double slack = crowded ? kCrowdedSlack : 1.0;
  return region_volume(bounding_region(a, b).span()) <= slack * (region_volume(a) + region_volume(b));
}

// Merges the boxes (each serving `counts` asks) pairwise until no two are better one, the first
// such pair in the order of the list each time, into the earlier one's place: a merged box may
// reach boxes that neither of its parts touched.
void merge_boxes(std::vector<Region>& regions, std::vector<std::uint32_t>& counts) {
  for (bool changed = true; changed;) {
    changed = false;
    const bool crowded = regions.size() > kCrowdedMin;
    for (std::size_t i = 0; i < regions.size() && !changed; ++i) {
      for (std::size_t j = i + 1; j < regions.size(); ++j) {
        if (!mergeable_pair(regions[i].span(), counts[i], regions[j].span(), counts[j], crowded)) continue;
        regions[i] = bounding_region(regions[i].span(), regions[j].span());
        counts[i] += counts[j];
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
        counts.erase(counts.begin() + static_cast<std::ptrdiff_t>(j));
        changed = true;
        break;
      }
    }
  }
}

// Joins the runs of boxes that lie end to end (or overlap) along one dim and match along the
// others, each run into the box that is its union, computing nothing more: the tiles that a
// reduction reads of its source, one ask each, and the rows of many readers that abut. Sorted, so
// that many boxes join in one pass a dim rather than pairwise.
void join_runs(std::vector<Region>& regions, std::vector<std::uint32_t>& counts) {
  if (regions.empty()) return;
  const std::size_t n = regions.front().size();
  std::vector<std::size_t> order(regions.size());
  std::vector<Region> joined;
  std::vector<std::uint32_t> joined_counts;
  for (std::size_t d = 0; d < n && regions.size() > 1; ++d) {
    const auto before = [d, n](const Region& a, const Region& b) {
      for (std::size_t e = 0; e < n; ++e) {
        if (e == d) continue;
        if (a[e].begin != b[e].begin) return a[e].begin < b[e].begin;
        if (a[e].end != b[e].end) return a[e].end < b[e].end;
      }
      return a[d].begin < b[d].begin;
    };
    const auto same_but_d = [d, n](const Region& a, const Region& b) {
      for (std::size_t e = 0; e < n; ++e) {
        if (e != d && !(a[e].begin == b[e].begin && a[e].end == b[e].end)) return false;
      }
      return true;
    };
    order.resize(regions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return before(regions[a], regions[b]); });
    joined.clear();
    joined_counts.clear();
    for (const std::size_t i : order) {
      const Region& r = regions[i];
      if (!joined.empty() && same_but_d(joined.back(), r) && r[d].begin <= joined.back()[d].end) {
        joined.back()[d].end = std::max(joined.back()[d].end, r[d].end);
        joined_counts.back() += counts[i];
        continue;
      }
      joined.push_back(r);
      joined_counts.push_back(counts[i]);
    }
    regions.swap(joined);
    counts.swap(joined_counts);
  }
}

// Merges the regions of a node's asks (each serving `counts` asks) into its boxes: runs joined and
// more than `kBoxesMax` rounded out to cells first, then merged pairwise, and where more than
// `kApartMax` stay apart, rounded out to cells and merged again.
void merge_asks(std::span<const std::uint64_t> shape, std::vector<Region>& regions,
                std::vector<std::uint32_t>& counts) {
  // A box rounded to the cells serves many asks.
  const auto to_cells = [&](unsigned grow) {
    round_to_cells(shape, regions, grow);
    counts.assign(regions.size(), 2);
  };
  if (regions.size() > kBoxesMax) join_runs(regions, counts);
  if (regions.size() > kBoxesMax) {
    // Too many to merge pairwise: coarser cells until few enough (one box of the whole shape at
    // the end).
    for (to_cells(0); regions.size() > kBoxesMax;) to_cells(1);
  }
  merge_boxes(regions, counts);
  if (regions.size() > kApartMax) {
    to_cells(0);
    merge_boxes(regions, counts);
  }
}

}  // namespace

bool direct_memory(const ArrayStorageAny& handle) {
  return handle.as_compact() == nullptr && (handle.spec().flags() & SPEC_FLAG_DIRECT) != 0;
}

bool cuts_cells(const ArrayStorage& storage, std::span<const IndexRange> region) {
  const std::span<const std::uint64_t> shape = storage.shape();
  if (region.empty() || region.size() != shape.size() || !storage.computed_cell(0, region[0].begin)) return false;
  for (std::size_t d = 0; d < region.size(); ++d) {
    if (region[d].begin >= region[d].end || region[d].end > shape[d]) return false;
  }
  for (std::size_t d = 0; d < region.size(); ++d) {
    const std::optional<IndexRange> first = storage.computed_cell(d, region[d].begin);
    const std::optional<IndexRange> last = storage.computed_cell(d, region[d].end - 1);
    if (!first || !last || first->begin != region[d].begin || last->end != region[d].end) return true;
  }
  return false;
}

void ReadPlanner::ask_cells(const ArrayStorageAny& handle, std::span<const IndexRange> region) {
  static_cast<void>(for_each_cut_cell(handle.storage(), region, [&](std::span<const IndexRange> cell) -> Status {
    if (visit_ != nullptr) {
      visit_(state_, handle, cell);
    } else if (!scope_->holds(handle.storage(), cell)) {
      plan_->add_ask(handle, cell, true);
    }
    return {};
  }));
}

void ReadPlanner::ask(const ArrayStorageAny& handle, std::span<const IndexRange> region) {
  if (!as_told_ && cuts_cells(handle.storage(), region)) return ask_cells(handle, region);
  if (visit_ != nullptr) {
    visit_(state_, handle, region);
  } else {
    plan_->add_ask(handle, region, false);
  }
}

void ReadPlanner::ask_through(const ArrayStorage& storage, std::span<const IndexRange> region) {
  if (const auto* handle = dynamic_cast<const ArrayStorageAny*>(&storage)) {
    ask(*handle, region);
  } else {
    storage.plan_reads(region, *this);
  }
}

void ReadPlanner::ask_scoped(const ArrayStorageAny& handle, std::span<const IndexRange> region) {
  if (visit_ != nullptr) {
    if (as_told_) visit_(state_, handle, region);
    return;
  }
  if (scope_->holds(handle.storage(), region)) return;
  if (cuts_cells(handle.storage(), region)) return ask_cells(handle, region);
  plan_->add_ask(handle, region, true);
}

void ReadPlan::clear() noexcept {
  node_of_.clear();
  nodes_.clear();
  ask_of_.clear();
  asks_.clear();
  boxes_.clear();
  queue_.clear();
  keeps_for_scope_ = false;
  reusable_ = false;
}

void ReadPlan::close() noexcept {
  for (Box& box : boxes_) box.kept.reset();
}

bool ReadPlan::restart(const ArrayStorage& root, std::span<const IndexRange> region, const ScopeKept& scope) {
  if (!reusable_ || root_ != &root || !scope.empty() || !std::ranges::equal(root_region_.span(), region)) {
    return false;
  }
  for (Box& box : boxes_) {
    box.asks = 0;
    box.computed = false;
    box.kept.reset();
    box.bytes = 0;
  }
  for (Ask& a : asks_) {
    a.left = a.count;
    boxes_[a.box].asks += a.count;
  }
  return true;
}

std::uint32_t ReadPlan::node_id(const ArrayStorage* held, std::uint64_t hash) const {
  return node_of_.find(hash, [&](std::uint32_t id) { return nodes_[id].held == held; });
}

std::uint32_t ReadPlan::ask_id(const ArrayStorage* held, std::span<const IndexRange> region,
                               std::uint64_t hash) const {
  return ask_of_.find(hash, [&](std::uint32_t id) {
    const Ask& a = asks_[id];
    return nodes_[a.node].held == held && std::ranges::equal(a.region.span(), region);
  });
}

namespace {

std::uint64_t node_hash(const ArrayStorage* held) { return IdTable::spread(reinterpret_cast<std::uintptr_t>(held)); }
std::uint64_t ask_hash(const ArrayStorage* held, std::span<const IndexRange> region) {
  return IdTable::spread(key_hash(held, region));
}

}  // namespace

void ReadPlan::add_ask(const ArrayStorageAny& handle, std::span<const IndexRange> region, bool scoped) {
  if (region_empty(region) || direct_memory(handle) || asks_.size() >= kAsksMax) return;
  const ArrayStorage* held = &handle.storage();
  // A result that the scope keeps holds it: the read takes its part of that, unplanned.
  if (scope_->covering(*held, region) != nullptr) return;
  const std::uint64_t hash = ask_hash(held, region);
  if (const std::uint32_t id = ask_id(held, region, hash); id != kNone) {
    Ask& a = asks_[id];
    // Later scoped readers find the result kept for the scope.
    if (!(scoped && a.scoped)) ++a.count;
    a.scoped = a.scoped || scoped;
    a.from_part = a.from_part || asking_part_;
    return;
  }
  const std::uint64_t held_hash = node_hash(held);
  std::uint32_t node = node_id(held, held_hash);
  if (node == kNone) {
    node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{held, kNone});
    node_of_.add(held_hash, node);
    queue_.emplace_back(handle.seq(), node);
    std::ranges::push_heap(queue_);
  }
  const auto id = static_cast<std::uint32_t>(asks_.size());
  // In front of the node's list: the list is newest first.
  asks_.push_back(Ask{Region::from(region), node, nodes_[node].first_ask, 1, 0, 0, scoped, asking_part_});
  ask_of_.add(hash, id);
  nodes_[node].first_ask = id;
}

void ReadPlan::build(const ArrayStorage& root, std::span<const IndexRange> region, const ScopeKept& scope,
                     const HeldRegions* trims, std::vector<Taken>* taken) {
  const Region one = Region::from(region);
  build_many(root, std::span<const Region>(&one, 1), scope, trims, taken);
}

void ReadPlan::build_many(const ArrayStorage& root, std::span<const Region> regions, const ScopeKept& scope,
                          const HeldRegions* trims, std::vector<Taken>* taken) {
  clear();
  scope_ = &scope;
  trims_ = trims != nullptr && !trims->empty() ? trims : nullptr;
  taken_ = taken;
  ReadPlanner planner(*this, scope);
  for (const Region& region : regions) {
    asking_part_ = !region_is_whole(root.shape(), region.span());
    root.plan_reads(region.span(), planner);
  }
  while (!queue_.empty()) {
    std::ranges::pop_heap(queue_);
    const std::uint32_t node = queue_.back().second;
    queue_.pop_back();
    plan_node(*nodes_[node].held, node, planner);
  }
  root_ = &root;
  root_region_ = regions.size() == 1 ? regions[0] : Region();
  reusable_ = scope.empty() && trims_ == nullptr && regions.size() == 1;
  trims_ = nullptr;
  taken_ = nullptr;
}

void ReadPlan::plan_node(const ArrayStorage& held, std::uint32_t node, ReadPlanner& planner) {
  // Every reader of the node is planned by now (record numbers fall along every edge). Its asks are
  // taken in the order of its list, newest first, which is the order in which they merge.
  std::vector<std::uint32_t>& ids = scratch_ids_;
  ids.clear();
  for (std::uint32_t a = nodes_[node].first_ask; a != kNone; a = asks_[a].next) ids.push_back(a);
  std::vector<Region>& regions = scratch_regions_;
  regions.clear();
  for (const std::uint32_t id : ids) regions.push_back(asks_[id].region);
  if (ids.size() > 1) {
    // Asks served by each region, so that two kept boxes that touch can be one.
    std::vector<std::uint32_t>& counts = scratch_counts_;
    counts.clear();
    for (const std::uint32_t id : ids) counts.push_back(asks_[id].count);
    merge_asks(held.shape(), regions, counts);
  }
  const auto first = static_cast<std::uint32_t>(boxes_.size());
  for (const Region& r : regions) boxes_.push_back(Box{r, &held});
  for (const std::uint32_t id : ids) {
    Ask& a = asks_[id];
    // Merging and rounding only grow the regions: one of them holds the ask.
    std::uint32_t b = first;
    while (!region_contains(boxes_[b].region.span(), a.region.span())) ++b;
    a.box = b;
    a.left = a.count;
    boxes_[b].asks += a.count;
  }
  nodes_[node].first_box = first;
  nodes_[node].box_count = static_cast<std::uint32_t>(regions.size());
  const bool from_part = std::ranges::any_of(ids, [&](std::uint32_t id) { return asks_[id].from_part; });
  // Planning the reads adds nodes and asks, never boxes: `box` stays where it is.
  for (std::uint32_t b = first; b < first + regions.size(); ++b) {
    Box& box = boxes_[b];
    asking_part_ = !region_is_whole(held.shape(), box.region.span());
    // Where the reads of a part spread to the whole node: the node that later pieces ask again.
    box.for_scope = !asking_part_ && from_part;
    keeps_for_scope_ = keeps_for_scope_ || box.for_scope;
    // A box whose held parts are taken computes only the rest.
    if (trims_ != nullptr) {
      if (const std::optional<Trimmed> t = trim(trims_->of(&held), box.region.span())) {
        if (taken_ != nullptr) {
          for (const Trimmed::Part& p : t->parts) taken_->push_back(Taken{&held, p.region});
        }
        if (!region_empty(t->rest.span())) held.plan_reads(t->rest.span(), planner);
        continue;
      }
    }
    held.plan_reads(box.region.span(), planner);
  }
}

double ReadPlan::work() const {
  double elements = 0;
  for (const Box& b : boxes_) elements += region_volume(b.region.span());
  return elements;
}

std::size_t ReadPlan::widest_kept_bytes() const {
  std::size_t widest = 0, node = 0;
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Box& b = boxes_[i];
    if (i == 0 || b.node != boxes_[i - 1].node) node = 0;  // a node's boxes lie together
    if (b.asks < 2 && !b.for_scope) continue;
    // Within the node's shape: no wrap.
    node += static_cast<std::size_t>(region_elements(b.region.span())) * b.node->dtype().itemsize();
    widest = std::max(widest, node);
  }
  return widest;
}

std::size_t ReadPlan::kept_bytes() const {
  std::size_t total = 0;
  for (const Box& b : boxes_) {
    if (b.asks < 2 && !b.for_scope) continue;
    total += static_cast<std::size_t>(region_elements(b.region.span())) * b.node->dtype().itemsize();
  }
  return total;
}

ReadPlan::Box* ReadPlan::box_of(const ArrayStorage& held, std::span<const IndexRange> region) {
  const std::uint32_t id = ask_id(&held, region, ask_hash(&held, region));
  if (id == kNone) return nullptr;
  return &boxes_[asks_[id].box];
}

ReadPlan::Found ReadPlan::find(const ArrayStorage& held, std::span<const IndexRange> region) {
  if (const std::uint32_t id = ask_id(&held, region, ask_hash(&held, region)); id != kNone) {
    Ask& a = asks_[id];
    Box& box = boxes_[a.box];
    if (a.left != 0) {
      --a.left;
      return {&box, true};
    }
    if (box.asks != 0 || box.kept) return {&box, false};
    return {};
  }
  // Unforeseen (or asked past `kAsksMax`): a part of a live box that contains it.
  const std::uint32_t node = node_id(&held, node_hash(&held));
  if (node == kNone) return {};
  const Node& n = nodes_[node];
  for (std::uint32_t b = n.first_box; b < n.first_box + n.box_count; ++b) {
    Box& box = boxes_[b];
    if ((box.asks != 0 || box.kept) && region_contains(box.region.span(), region)) return {&box, false};
  }
  return {};
}

}  // namespace kol::storage
