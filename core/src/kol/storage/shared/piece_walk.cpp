#include "kol/storage/region.h"
#include "kol/storage/shared/piece_walk.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "kol/storage/shared/read_memo.h"
#include "kol/storage/shared/read_plan.h"
#include "kol/storage/shared/region_key.h"
#include "kol/util/checked.h"

namespace kol::storage {

namespace {

using Ext = InlineVec<std::uint64_t, NDIM_MAX>;

// Reads the probe follows at most: past them the chain is not modelled and the walk stays as given.
constexpr std::size_t kProbeVisits = 4096;
// Nodes that the choice of a node to lay out weighs, at most (the first the probe meets, nearest
// the root): the probe collects no more.
constexpr std::size_t kLaidOutCandidates = 4;
// Share of the bound that the working set of a walk may take: the rest is room for the blocks
// that one piece decodes and drops.
constexpr double kWorkingShare = 0.9;

// A compressed storage the chain reads, seen from the walked region: per dim of the region, the
// extent of its blocks (0 where it does not vary along the dim, a broadcast), and its item size.
struct Leaf {
  const ArrayStorage* held;
  Ext block;
  // Per dim of the region, the dim of the storage it follows (NDIM_MAX: none); two views of one
  // storage differ here even where their blocks look alike.
  Ext axis;
  double itemsize;
};

struct Probe {
  std::vector<Leaf> leaves;
  // Some storage was read through a view that the model cannot follow, or the probe stopped.
  bool unknown = false;
  // Computed or compressed nodes of the root's shape read over the probe's own region (at the
  // root's positions, as far as the probe tells), the first `kLaidOutCandidates` met: what the
  // read may lay out.
  std::vector<ArrayStorageAny> aligned;
};

// The region a probe reads at the start of `outer`, `marks[d]` elements along dim d: distinct
// values of at least 2 where the region allows, 1 elsewhere, so that a read's extent tells which
// dim of `outer` it follows.
struct ProbeRegion {
  Ext marks;
  Region region;
};
ProbeRegion probe_region(std::span<const IndexRange> outer) {
  ProbeRegion p;
  std::uint64_t next = 2;
  for (const IndexRange& r : outer) {
    const std::uint64_t m = r.len() >= next ? next++ : 1;
    p.marks.push_back(m);
    p.region.push_back(IndexRange{r.begin, r.begin + m});
  }
  return p;
}

// Adds to `probe` the leaf `held`, read over `r` by the probe's read (`marks` elements along each
// dim of the walked region): per dim of the region, the blocks of the dim of `held` whose extent in
// `r` is that dim's mark. A leaf met before through the same dims is added once; a read whose
// extents tell no dim, or one dim twice, leaves the probe unknown.
void record_leaf(Probe& probe, const ArrayStorage& held, std::span<const IndexRange> r,
                 std::span<const std::uint64_t> marks) {
  const std::size_t n = marks.size();
  const std::span<const std::uint32_t> blk = held.spec().block_shape();
  Leaf leaf{&held, {}, {}, static_cast<double>(held.dtype().itemsize())};
  leaf.block.resize(n, 0);
  leaf.axis.resize(n, NDIM_MAX);
  for (std::size_t d = 0; d < n; ++d) {
    if (marks[d] == 1) leaf.block[d] = 1;
  }
  for (std::size_t e = 0; e < r.size(); ++e) {
    const std::uint64_t len = r[e].len();
    if (len == 1) continue;
    const auto d = static_cast<std::size_t>(std::ranges::find(marks, len) - marks.begin());
    if (d == n || leaf.block[d] != 0 || e >= blk.size()) {
      probe.unknown = true;
      return;
    }
    leaf.block[d] = blk[e];
    leaf.axis[d] = e;
  }
  const bool seen = std::ranges::any_of(probe.leaves, [&](const Leaf& l) {
    return l.held == leaf.held && std::ranges::equal(l.axis, leaf.axis);
  });
  if (!seen) probe.leaves.push_back(std::move(leaf));
}

// The leaves read by a read of a few elements at the region's start, `marks[d]` of them along dim d
// (distinct values of at least 2 where the region allows, 1 elsewhere): a leaf region's extents
// tell which dim of the region each of its dims follows. Reads of `laid_out` within the probe's
// region are taken as read from memory (the node is laid out in the destination), others go on.
[[gnu::noinline]] Probe probe_leaves(const ArrayStorage& root, std::span<const IndexRange> outer,
                                     const ArrayStorage* laid_out = nullptr) {
  const auto [marks, region] = probe_region(outer);
  Probe probe;
  if (root.as_compact() != nullptr) {
    record_leaf(probe, root, region.span(), marks.span());
    return probe;
  }
  std::vector<Key> stack;
  std::unordered_set<Key, KeyHash, KeyEq> seen;
  auto push = [&](const ArrayStorageAny& handle, std::span<const IndexRange> r) {
    if (region_empty(r) || (&handle.storage() == laid_out && region_contains(region.span(), r))) return;
    Key key{&handle.storage(), Region::from(r)};
    if (!seen.insert(key).second) return;
    if (probe.aligned.size() < kLaidOutCandidates && std::ranges::equal(r, region.span()) &&
        std::ranges::equal(handle.shape(), root.shape()) && !direct_memory(handle)) {
      probe.aligned.push_back(handle);
    }
    stack.push_back(std::move(key));
  };
  ReadPlan::for_each_read(root, region.span(), push);
  while (!stack.empty()) {
    if (seen.size() > kProbeVisits) {
      probe.unknown = true;
      break;
    }
    const Key key = std::move(stack.back());
    stack.pop_back();
    if (key.held->as_compact() != nullptr) {
      record_leaf(probe, *key.held, key.region.span(), marks.span());
    } else {
      ReadPlan::for_each_read(*key.held, key.region.span(), push);
    }
  }
  return probe;
}

// Per dim of `outer`, the extent of the cells that a node of the chain computes in
// (`ArrayStorage::computed_cell`, a reduction's) along it, the largest met (0: none), found as
// `probe_leaves` finds blocks: from the reads, as each node asks them (through the scope's kept
// results too), of a read of a few elements, a distinct number along each dim.
Ext cells_along(const ArrayStorage& root, std::span<const IndexRange> outer) {
  const std::size_t n = outer.size();
  const auto [marks, region] = probe_region(outer);
  Ext cells;
  cells.resize(n, 0);
  std::vector<Key> stack;
  std::unordered_set<Key, KeyHash, KeyEq> seen;
  auto push = [&](const ArrayStorageAny& handle, std::span<const IndexRange> r) {
    if (region_empty(r) || handle.as_compact() != nullptr || seen.size() > kProbeVisits) return;
    Key key{&handle.storage(), Region::from(r)};
    if (seen.insert(key).second) stack.push_back(std::move(key));
  };
  ReadPlan::for_each_read(root, region.span(), push, true);
  while (!stack.empty()) {
    const Key key = std::move(stack.back());
    stack.pop_back();
    const std::span<const IndexRange> r = key.region.span();
    bool computes_cells = false;
    for (std::size_t e = 0; e < r.size(); ++e) {
      const std::optional<IndexRange> cell = key.held->computed_cell(e, r[e].begin);
      computes_cells = computes_cells || cell.has_value();
      const auto d = static_cast<std::size_t>(std::ranges::find(marks, r[e].len()) - marks.begin());
      if (cell && r[e].len() >= 2 && d < n) cells[d] = std::max(cells[d], cell->len());
    }
    // A cell's source is read at the cell's positions, not the region's.
    if (!computes_cells) ReadPlan::for_each_read(*key.held, r, push, true);
  }
  return cells;
}

// x rounded up to whole blocks of b (1 for a broadcast, whose blocks do not grow along the dim).
double rup(double x, std::uint64_t b) {
  if (b == 0) return 1;
  const double bb = static_cast<double>(b);
  return std::ceil(x / bb) * bb;
}

// Whether the blocks of a leaf are read by several pieces along a dim.
bool spans(const Leaf& l, std::size_t d, std::span<const double> e, std::span<const double> p) {
  return l.block[d] == 0 ? e[d] > p[d] : static_cast<double>(l.block[d]) > p[d];
}

struct Cost {
  double decoded = 0;  // bytes decoded by the walk
  double working = 0;  // bytes the walk keeps at once for later pieces
  bool reuses = false;  // some block is kept for a later piece
};

// The cost of walking `e` in pieces `p`, with the slab dim `slab` outermost (re-decoding blocks
// longer than a slab in each) and then the dims in row-major order.
Cost walk_cost(const Probe& probe, std::span<const double> e, std::span<const double> p,
               std::optional<std::size_t> slab) {
  const std::size_t n = e.size();
  InlineVec<std::size_t, NDIM_MAX> order;
  if (slab) order.push_back(*slab);
  for (std::size_t d = 0; d < n; ++d) {
    if (!slab || d != *slab) order.push_back(d);
  }
  Cost c;
  for (const Leaf& l : probe.leaves) {
    double all = l.itemsize;
    for (std::size_t d = 0; d < n; ++d) all *= rup(e[d], l.block[d]);
    double passes = 1;
    if (slab && spans(l, *slab, e, p)) {
      const std::size_t k = *slab;
      passes = std::ceil((l.block[k] == 0 ? e[k] : static_cast<double>(l.block[k])) / p[k]);
    }
    c.decoded += all * passes;
    // The first dim of the walk (past the slab dim) along which pieces share the leaf's blocks:
    // they stay kept while the walk sweeps the faster dims.
    std::size_t at = 0;
    while (at < order.size() && ((slab && at == 0) || !spans(l, order[at], e, p))) ++at;
    if (at == order.size()) continue;
    c.reuses = true;
    double w = l.itemsize;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t d = order[i];
      if (i < at) w *= rup(p[d], l.block[d]);
      else if (i == at) w *= l.block[d] == 0 ? 1.0 : static_cast<double>(l.block[d]);
      else w *= rup(e[d], l.block[d]);
    }
    c.working += w;
  }
  return c;
}

// `piece` with `t` along `k`, the other dims shrunk in `limits.order` (each to a multiple of its
// granule, at least one granule) until the piece holds at most `limits.max_elements` elements.
Ext slab_piece(std::span<const std::uint64_t> piece, std::size_t k, std::uint64_t t, const PieceLimits& limits) {
  Ext p;
  for (const std::uint64_t x : piece) p.push_back(x);
  p[k] = t;
  const auto product = [&] {
    double prod = 1;
    for (const std::uint64_t x : p) prod *= static_cast<double>(x);
    return prod;
  };
  const double max = static_cast<double>(limits.max_elements);
  for (const std::uint8_t d : limits.order) {
    if (d == k || d >= p.size()) continue;
    const double prod = product();
    if (prod <= max) break;
    const double others = prod / static_cast<double>(p[d]);
    const std::uint64_t g = std::max<std::uint64_t>(limits.granule[d], 1);
    const double fit = std::floor(max / others / static_cast<double>(g));
    p[d] = std::min(p[d], std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max(fit, 1.0))) * g);
  }
  return p;
}

}  // namespace

PieceWalkIter::PieceWalkIter(const PieceWalk& walk, std::span<const std::uint64_t> begin,
                             std::span<const std::uint64_t> end)
    : walk_(&walk), begin_(begin), end_(end) {
  piece_.resize(begin.size());
  if (walk.slab_dim) slab_lo_ = begin[*walk.slab_dim];
  done_ = !start_slab();
}

bool PieceWalkIter::start_slab() {
  if (!walk_->slab_dim) {
    it_.emplace(block_walk(begin_, end_, walk_->piece.span()).build());
  } else {
    const std::size_t k = *walk_->slab_dim;
    const std::uint64_t end_k = end_[k];
    if (slab_lo_ >= end_k) return false;
    const std::uint64_t t = walk_->piece[k];
    const std::uint64_t rest = t - slab_lo_ % t;  // to the next slab border
    slab_hi_ = end_k - slab_lo_ <= rest ? end_k : slab_lo_ + rest;
    InlineVec<std::uint64_t, NDIM_MAX> lo = InlineVec<std::uint64_t, NDIM_MAX>::from(begin_);
    InlineVec<std::uint64_t, NDIM_MAX> hi = InlineVec<std::uint64_t, NDIM_MAX>::from(end_);
    lo[k] = slab_lo_;
    hi[k] = slab_hi_;
    it_.emplace(block_walk(lo.span(), hi.span(), walk_->piece.span()).build());
  }
  if (it_->done()) return false;
  take_piece();
  return true;
}

void PieceWalkIter::take_piece() {
  const auto& px = it_->ext();
  for (std::size_t d = 0; d < piece_.size(); ++d) {
    const std::uint64_t b = px.piece_begin(d, it_->index()[d]);
    piece_[d] = IndexRange{b, b + px.size[d]};
  }
}

void PieceWalkIter::advance() {
  it_->advance();
  if (!it_->done()) {
    take_piece();
    return;
  }
  if (walk_->slab_dim) {
    slab_lo_ = slab_hi_;
    if (start_slab()) return;
  }
  done_ = true;
}

namespace {

// A walk, the bytes it decodes, and the bytes of blocks it keeps at once for later pieces.
struct Planned {
  PieceWalk walk;
  double decoded = 0;
  double working = 0;
};

// Whether `outer` is one piece of `piece` (pieces sit on a grid anchored at 0: a region inside
// one cell is one piece).
bool one_piece(std::span<const IndexRange> outer, std::span<const std::uint64_t> piece) {
  for (std::size_t d = 0; d < outer.size(); ++d) {
    if (outer[d].begin / piece[d] != (outer[d].end - 1) / piece[d]) return false;
  }
  return true;
}

// The bytes of a piece of extents `q` of elements of `itemsize` bytes.
double piece_bytes(double itemsize, std::span<const double> q) {
  double b = itemsize;
  for (const double x : q) b *= x;
  return b;
}

// The most views through which the probe found one storage read: the copies of its blocks that a
// walk may keep at once.
std::uint32_t most_views(const Probe& probe) {
  std::uint32_t most = 1;
  for (const Leaf& l : probe.leaves) {
    const auto views = std::ranges::count_if(probe.leaves, [&](const Leaf& o) { return o.held == l.held; });
    most = std::max(most, static_cast<std::uint32_t>(views));
  }
  return most;
}

// A walk in slabs along `dim`: its piece, its cost, and the bytes it holds at once (its working set
// and a piece).
struct SlabChoice {
  Ext piece;
  std::size_t dim;
  Cost cost;
  double held;
};

// What the choice of a slab walk of `outer` (of extents `e`, the given pieces `piece` within
// `limits`) weighs, and the room its working set has.
struct SlabSearch {
  const Probe& probe;
  std::span<const IndexRange> outer;
  std::span<const double> e;
  std::span<const std::uint64_t> piece;
  const PieceLimits& limits;
  double itemsize;
  double room;

  // The walk in slabs `steps` granules thick along `k` (at most the region's end along it).
  SlabChoice in_slabs(std::size_t k, std::uint64_t steps) const {
    const std::uint64_t g = std::max<std::uint64_t>(limits.granule[k], 1);
    const std::uint64_t len = outer[k].end;  // slabs sit on the grid from 0
    const std::uint64_t t = std::min(saturating_mul(steps, g), std::max<std::uint64_t>(len, 1));
    SlabChoice c{slab_piece(piece, k, t, limits), k, {}, 0};
    InlineVec<double, NDIM_MAX> q;
    for (std::size_t d = 0; d < e.size(); ++d) q.push_back(std::min(static_cast<double>(c.piece[d]), e[d]));
    c.cost = walk_cost(probe, e, q.span(), k);
    c.held = c.cost.working + piece_bytes(itemsize, q.span());
    return c;
  }

  // The walk in slabs along `k` of equal thickness, as many as the largest thickness (in granules)
  // that fits the room gives: the working set grows with the thickness.
  SlabChoice along(std::size_t k) const {
    const std::uint64_t g = std::max<std::uint64_t>(limits.granule[k], 1);
    const std::uint64_t len = outer[k].end;
    const std::uint64_t hi_all = len / g + (len % g != 0);
    std::uint64_t lo = 1, hi = hi_all;
    if (in_slabs(k, lo).held <= room) {
      while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (in_slabs(k, mid).held <= room) lo = mid; else hi = mid - 1;
      }
    }
    const std::uint64_t slabs = hi_all / lo + (hi_all % lo != 0);
    return in_slabs(k, hi_all / slabs + (hi_all % slabs != 0));
  }

  // Whether `c` is better than `best`: the fewest decoded bytes among walks whose working set
  // fits, else the smallest working set.
  bool better(const SlabChoice& c, const std::optional<SlabChoice>& best) const {
    if (!best) return true;
    const bool fits = c.held <= room, best_fits = best->held <= room;
    if (fits != best_fits) return fits;
    if (fits) return c.cost.decoded < best->cost.decoded;
    return c.held < best->held;
  }

  // The best slab walk along any dim of at least two elements, none where there is no such dim.
  std::optional<SlabChoice> best() const {
    std::optional<SlabChoice> best;
    for (std::size_t k = 0; k < outer.size(); ++k) {
      if (outer[k].len() < 2) continue;
      SlabChoice c = along(k);
      if (better(c, best)) best = std::move(c);
    }
    return best;
  }
};

// The walk of `outer` given what `probe` found (see plan_piece_walk): the given pieces row-major
// where their working set fits the room, else the best walk in slabs.
Planned plan_probed(const Probe& probe, std::size_t itemsize_of_root, std::span<const IndexRange> outer,
                    std::span<const std::uint64_t> piece, const PieceLimits& limits, ReadContext& ctx) {
  Planned planned;
  PieceWalk& walk = planned.walk;
  for (const std::uint64_t x : piece) walk.piece.push_back(x);
  if (probe.leaves.empty()) return planned;
  InlineVec<double, NDIM_MAX> e, p;
  for (std::size_t d = 0; d < outer.size(); ++d) {
    e.push_back(static_cast<double>(outer[d].len()));
    p.push_back(std::min(static_cast<double>(piece[d]), e[d]));
  }
  walk.block_copies = most_views(probe);
  const double room = kWorkingShare * static_cast<double>(kept_blocks_bound(ctx));
  const double itemsize = static_cast<double>(itemsize_of_root);
  const Cost given = walk_cost(probe, e.span(), p.span(), std::nullopt);
  planned.decoded = given.decoded;
  planned.working = given.working;
  if (given.working + piece_bytes(itemsize, p.span()) <= room) return planned;
  const std::optional<SlabChoice> best = SlabSearch{probe, outer, e.span(), piece, limits, itemsize, room}.best();
  if (!best) return planned;
  walk.piece = best->piece;
  walk.slab_dim = static_cast<std::uint8_t>(best->dim);
  walk.keep_cut_blocks = best->cost.reuses || probe.unknown;
  planned.decoded = best->cost.decoded;
  planned.working = best->cost.working;
  return planned;
}

// What a walk costs beside its decodes, in bytes of the region: a walk that keeps many blocks for
// later pieces (in slabs, or over a working set above a quarter of the room) copies each piece out
// of many kept blocks, each found again for every piece; laying a node out writes the destination
// with it and copies each piece's part back out (a copy runs about twice as fast as a decode).
constexpr double kKeptWalkCost = 2.0;
constexpr double kLaidOutCost = 1.0;
// Bytes of a cache line, which a laid-out node's pieces write whole.
constexpr std::size_t kLineBytes = 64;
// Laid out only where that costs at most this share of the root's walk alone (the model is rough).
constexpr double kLaidOutShare = 0.9;

}  // namespace

PieceWalk plan_piece_walk(const ArrayStorage& root, std::span<const IndexRange> outer,
                          std::span<const std::uint64_t> piece, const PieceLimits& limits, ReadContext& ctx) {
  if (outer.empty() || one_piece(outer, piece)) return PieceWalk{InlineVec<std::uint64_t, NDIM_MAX>::from(piece)};
  return plan_probed(probe_leaves(root, outer), root.dtype().itemsize(), outer, piece, limits, ctx).walk;
}

namespace {

// The pieces an outer read of `outer` of `node` takes by its own spec: the read-size heuristic's,
// grown by the walk up to the spec's largest read.
struct OuterPieces {
  Ext piece;
  Ext granule;
  std::uint64_t max_elements = 1;
  InlineVec<std::uint8_t, NDIM_MAX> order;
  PieceLimits limits() const { return {granule.span(), max_elements, order.span()}; }
};

OuterPieces outer_pieces(const ArrayStorage& node, std::span<const IndexRange> outer) {
  const std::size_t n = outer.size();
  const ArraySpec spec = node.spec();
  const std::size_t itemsize = node.dtype().itemsize();
  OuterPieces o;
  Ext extents;
  for (std::size_t d = 0; d < n; ++d) extents.push_back(outer[d].len());
  o.piece.resize(n);
  spec.read_shape_heuristic_into(o.piece.span(), extents.span(), node.shape(), itemsize);
  std::uint64_t elements = 1;
  for (std::size_t d = 0; d < n; ++d) {
    o.granule.push_back(1);
    elements = saturating_mul(elements, std::min(o.piece[d], extents[d]));
  }
  o.max_elements = std::max(elements, std::max<std::uint64_t>(spec.read_size().max / itemsize, 1));
  for (const std::uint8_t d : spec.scale_order()) o.order.push_back(d);
  return o;
}

// The distinct reads (a node and a region of it) that a read of `region` of `root` makes down its
// chain, counted up to `most`: what a piece costs beside its arithmetic where nothing is decoded.
std::size_t reads_of(const ArrayStorage& root, std::span<const IndexRange> region, std::size_t most) {
  std::vector<Key> stack;
  std::unordered_set<Key, KeyHash, KeyEq> seen;
  auto push = [&](const ArrayStorageAny& handle, std::span<const IndexRange> r) {
    if (region_empty(r) || seen.size() >= most) return;
    Key key{&handle.storage(), Region::from(r)};
    if (seen.insert(key).second) stack.push_back(std::move(key));
  };
  ReadPlan::for_each_read(root, region, push);
  while (!stack.empty() && seen.size() < most) {
    const Key key = std::move(stack.back());
    stack.pop_back();
    if (key.held->as_compact() == nullptr) ReadPlan::for_each_read(*key.held, key.region.span(), push);
  }
  return seen.size();
}

// The first piece of extents `piece` of `outer`, clipped to it.
Region first_piece(std::span<const IndexRange> outer, std::span<const std::uint64_t> piece) {
  Region r;
  for (std::size_t d = 0; d < outer.size(); ++d) {
    r.push_back(IndexRange{outer[d].begin, std::min(outer[d].end, outer[d].begin + piece[d])});
  }
  return r;
}

// Reads per element of a piece past which a read is worth making in other pieces: a view that
// mixes dims (a reshape read transposed) splits a piece across its rows into a short run of its
// operand per row. Another node's pieces are taken where they read at most a quarter as much.
constexpr double kManyReadsPerElement = 1.0 / 64;
constexpr double kFewerReads = 4;
constexpr std::size_t kReadsCounted = 4 * kProbeVisits;

// Where nothing decoded tells walks apart: the pieces of the aligned nodes' own (`aligned`) whose
// reads down the chain are the fewest per element, where they read at most a quarter as much as
// the root's own (`own`); none otherwise, and none where the root's read little. The root's pieces
// follow the block layout combined from every input, a constant's (a leaf's default rows) among
// them; a transposed reshape, whose blocks tell nothing, reads in pieces across its rows best.
std::optional<OuterPieces> fewest_reads(const ArrayStorage& root, std::span<const IndexRange> outer,
                                        const OuterPieces& own, std::span<const ArrayStorageAny> aligned) {
  const auto per_element = [&](const OuterPieces& o) {
    const Region r = first_piece(outer, o.piece.span());
    return static_cast<double>(reads_of(root, r.span(), kReadsCounted)) / region_volume(r.span());
  };
  const double root_reads = per_element(own);
  if (root_reads <= kManyReadsPerElement) return std::nullopt;
  std::optional<OuterPieces> best;
  double best_reads = root_reads / kFewerReads;
  for (const ArrayStorageAny& node : aligned) {
    OuterPieces o = outer_pieces(node, outer);
    const double r = per_element(o);
    if (best ? r < best_reads : r <= best_reads) {
      best = std::move(o);
      best_reads = r;
    }
  }
  return best;
}

// Pieces that cut the cells a node of the chain computes in (`cells_along`) each ask for the cells
// whole, which the read scope keeps for the later pieces inside them (storage/shared/scope_kept.h):
// each cell is computed once, but the pieces read its source again, in the thin runs the cut leaves
// (`x - x.mean(dim=0, keepdim=True)` over blocks four columns wide reads the columns four at a time,
// each decoded for the mean's cell of 512 columns and again for its pieces). The pieces grow to
// whole cells along the dims they cut: a piece then reads a cell's source once for the cell and
// for itself. Where that passes the bound, the evaluation of the piece gives up and halves it as
// any other.
void hold_cells(OuterPieces& pieces, const ArrayStorage& root, std::span<const IndexRange> outer) {
  const Ext cells = cells_along(root, outer);
  std::uint64_t elements = 1;
  for (std::size_t d = 0; d < outer.size(); ++d) {
    if (cells[d] > pieces.piece[d] && outer[d].len() > pieces.piece[d]) pieces.piece[d] = cells[d];
    elements = saturating_mul(elements, std::min(pieces.piece[d], outer[d].len()));
  }
  pieces.max_elements = std::max(pieces.max_elements, elements);
}

// The pieces in which each of `aligned` is laid out in the destination of an outer read of `outer`
// of `root`: its own, grown to write whole cache lines of the destination, a line's elements at
// least along its fastest dim (a column of `A.T` at a time would write one element per line and
// page).
std::vector<OuterPieces> laid_out_pieces(const ArrayStorage& root, std::span<const IndexRange> outer,
                                         std::span<const ArrayStorageAny> aligned) {
  const std::size_t itemsize = root.dtype().itemsize();
  const std::span<const std::uint8_t> layout = root.spec().layout_order();
  const std::size_t fastest = layout.empty() ? outer.size() - 1 : layout.back();
  const std::uint64_t line = std::min<std::uint64_t>(kLineBytes / itemsize + (kLineBytes % itemsize != 0),
                                                     outer[fastest].len());
  std::vector<OuterPieces> own;
  for (const ArrayStorageAny& node : aligned) {
    OuterPieces o = outer_pieces(node, outer);
    if (o.piece[fastest] < line) o.piece = slab_piece(o.piece.span(), fastest, line, o.limits());
    own.push_back(std::move(o));
  }
  return own;
}

}  // namespace

OuterWalk plan_outer_walk(const ArrayStorage& root, std::span<const IndexRange> outer, bool may_lay_out,
                          ReadContext& ctx) {
  OuterPieces pieces = outer_pieces(root, outer);
  OuterWalk w{PieceWalk{pieces.piece}, std::nullopt, {}};
  if (outer.empty() || region_empty(outer) || one_piece(outer, pieces.piece.span())) return w;
  hold_cells(pieces, root, outer);
  const Probe probe = probe_leaves(root, outer);
  const std::size_t itemsize = root.dtype().itemsize();
  Planned alone = plan_probed(probe, itemsize, outer, pieces.piece.span(), pieces.limits(), ctx);
  w.walk = alone.walk;
  const double bytes = static_cast<double>(region_elements(outer)) * static_cast<double>(itemsize);
  const double room = kWorkingShare * static_cast<double>(kept_blocks_bound(ctx));
  const auto kept = [&](const Planned& p) {
    return p.walk.slab_dim || (p.walk.keep_cut_blocks && p.working > room / 4);
  };
  const auto cost_of = [&](const Planned& p) { return p.decoded + (kept(p) ? kKeptWalkCost * bytes : 0.0); };
  // A walk that keeps few blocks decodes what any other would, and is cheaper than laying out.
  if (!kept(alone)) {
    if (alone.decoded == 0 && !probe.aligned.empty()) {
      if (const auto best = fewest_reads(root, outer, pieces, probe.aligned)) {
        w.walk = plan_probed(probe, itemsize, outer, best->piece.span(), best->limits(), ctx).walk;
      }
    }
    return w;
  }
  if (!may_lay_out) return w;
  double best = kLaidOutShare * cost_of(alone);
  const std::size_t count = probe.aligned.size();
  const std::vector<OuterPieces> own = laid_out_pieces(root, outer, probe.aligned);
  for (std::size_t i = 0; i < count; ++i) {
    const ArrayStorageAny& node = probe.aligned[i];
    if (node.dtype().itemsize() != itemsize || node.dtype().alignment() > root.dtype().alignment()) continue;
    Planned first = plan_probed(probe_leaves(node, outer), itemsize, outer, own[i].piece.span(), own[i].limits(), ctx);
    // The root's walk then in its own pieces or in those of another aligned node (`B` in `A.T + B`,
    // whose blocks are what it now decodes).
    const Probe rest = probe_leaves(root, outer, &node.storage());
    std::optional<Planned> then;
    for (std::size_t j = 0; j <= count; ++j) {
      if (j == i) continue;
      const OuterPieces& pj = j == count ? pieces : own[j];
      Planned p = plan_probed(rest, itemsize, outer, pj.piece.span(), pj.limits(), ctx);
      if (!then || cost_of(p) < cost_of(*then)) then = std::move(p);
    }
    const double cost = cost_of(first) + cost_of(*then) + kLaidOutCost * bytes;
    if (cost < best) {
      best = cost;
      w = OuterWalk{std::move(then->walk), node, std::move(first.walk)};
    }
  }
  return w;
}

}  // namespace kol::storage
