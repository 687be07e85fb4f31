#include "kol/ops/reduce/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "kol/util/assert.h"
#include "kol/util/checked.h"
#include "kol/grid.h"
#include "kol/storage/region.h"
#include "kol/storage/shared_read.h"

namespace kol::ops::reduce {

namespace {

std::byte* advance(std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }
const std::byte* advance(const std::byte* p, std::size_t off) { return p + static_cast<std::ptrdiff_t>(off); }

bool strides_aligned(std::span<const std::size_t> strides, std::size_t alignment) {
  for (const std::size_t s : strides) {
    if (s % alignment != 0) return false;
  }
  return true;
}

// The source walk of a read: a fixed grid of the source, whatever the region. The tile shape is the
// read-size heuristic's for the whole source, so that a whole read walks the source as a read of
// it would (a compressed source's blocks decoded once each). Along reduced dims the tiles cut the
// dim from 0, and each tile is folded tight in the source's layout order (`canonical_tile`), so
// that each output element folds the same runs in the same order on every read path. Along kept
// dims:
// - Where a kept dim lies inside a reduced one in the layout (a sum over rows, its runs along the
//   kept columns), the fold of an element depends on how many kept elements its tile holds and
//   where it sits among them; the tiles are then the cells of the output (from index 0, a last
//   cell of one element joining the one before it), and a read computes the cells that its region
//   touches (`begin`, `end`: kept dims rounded out to cells).
// - Where every reduced dim lies inside every kept one (a maximum along each row), each element's
//   runs are its own, the same in any tile; the tiles cut the read's own region on the grid (a
//   piece of one element joining its neighbour, so that no run turns to follow a kept dim; a region
//   of one element takes one more), and a part read computes only its region: the halo that a
//   chain of rolls beside such reductions adds grows by one element a level, not by one cell.
// Either way the bits of an output element depend on the source and the element only.
struct SourceWalk {
  InlineVec<std::uint64_t, NDIM_MAX> begin, end, tile_shape, shape;
  DimBitmap reduced;
  // Every reduced dim lies inside every kept one, and each tile is two elements long or more along
  // the innermost.
  bool rows_own = false;

  // The kept-dim cell [b, e) of dim `d` that holds index `i`.
  IndexRange cell(std::size_t d, std::uint64_t i) const {
    const std::uint64_t c = tile_shape[d], extent = shape[d];
    const std::uint64_t full = extent / c;  // whole cells
    const bool lone_last = extent % c == 1 && full != 0;
    std::uint64_t k = i / c;
    if (lone_last && k == full) --k;
    const std::uint64_t b = k * c;
    const std::uint64_t e = lone_last && k + 1 == full ? extent : std::min(extent, b + c);
    return {b, e};
  }
  // The end of the kept-dim tile of dim `d` that starts at `s`.
  std::uint64_t tile_end(std::size_t d, std::uint64_t s) const {
    if (!rows_own) return cell(d, s).end;
    const std::uint64_t c = tile_shape[d], e = end[d];
    std::uint64_t t = std::min(e, (s / c + 1) * c);
    if (t - s == 1 && t < e) t = std::min(e, t + c);  // a first piece of one joins the next
    if (e - t == 1) t = e;                            // a last piece of one joins this one
    return t;
  }
};

// Whether every reduced dim lies inside every kept one in `layout` (outermost first).
bool reduced_inside(std::span<const std::uint8_t> layout, const DimBitmap& reduced) {
  bool seen_reduced = false;
  for (const std::uint8_t d : layout) {
    if (reduced.get(d)) seen_reduced = true;
    else if (seen_reduced) return false;
  }
  return true;
}

// The walk's grid, which depends on the source alone: its shape, tiles and whether the tiles follow
// the region (`begin`, `end` left empty).
SourceWalk walk_grid(const storage::ArrayStorage& source, const DimBitmap& reduced) {
  const std::span<const std::uint64_t> src_shape = source.shape();
  const std::size_t n = src_shape.size();
  SourceWalk w;
  w.reduced = reduced;
  for (const std::uint64_t e : src_shape) w.shape.push_back(e);
  w.tile_shape.resize(n);
  const storage::ArraySpec spec = source.spec();
  spec.read_shape_heuristic_into(w.tile_shape.span(), src_shape, src_shape, source.dtype().itemsize());
  // Every tile two elements long or more along the innermost dim, a reduced one: its runs follow it.
  const std::span<const std::uint8_t> layout = spec.layout_order();
  if (n != 0 && reduced_inside(layout, reduced)) {
    const std::size_t inner = layout.back();
    const std::uint64_t t = w.tile_shape[inner], e = src_shape[inner];
    w.rows_own = reduced.get(inner) && e >= 2 && t >= 2 && (e < t || e % t != 1);
  }
  return w;
}

SourceWalk source_walk(const storage::ArrayStorage& source, const DimBitmap& reduced,
                       std::span<const IndexRange> region) {
  const std::span<const std::uint64_t> src_shape = source.shape();
  const std::size_t n = src_shape.size();
  SourceWalk w = walk_grid(source, reduced);
  for (std::size_t d = 0, k = 0; d < n; ++d) {
    KOL_ASSERT(w.tile_shape[d] >= 1, "read shape extent 0 on dim {}", d);
    if (reduced.get(d)) {
      w.begin.push_back(0);
      w.end.push_back(src_shape[d]);
      continue;
    }
    IndexRange r = region[k++];
    if (!w.rows_own) {
      r = IndexRange{w.cell(d, r.begin).begin, w.cell(d, r.end - 1).end};
    } else if (r.len() == 1 && src_shape[d] >= 2) {
      r = r.end < src_shape[d] ? IndexRange{r.begin, r.end + 1} : IndexRange{r.begin - 1, r.end};
    }
    w.begin.push_back(r.begin);
    w.end.push_back(r.end);
  }
  return w;
}

// Calls `f(tile)` for the tiles of the walk: its kept-dim tiles in row-major order and the tiles of
// each along the reduced dims in grid order; stops at the first failure.
template <class F>
Status for_each_tile(const SourceWalk& w, F&& f) {
  const std::size_t n = w.begin.size();
  InlineVec<std::uint64_t, NDIM_MAX> cb = w.begin, ce = w.end, shape = w.tile_shape;
  for (std::size_t d = 0; d < n; ++d) {
    if (!w.reduced.get(d)) ce[d] = w.tile_end(d, cb[d]);
  }
  for (;;) {
    for (std::size_t d = 0; d < n; ++d) {
      // One piece along kept dims: a grid cell of the tile's end holds it whole.
      if (!w.reduced.get(d)) shape[d] = ce[d];
    }
    KOL_TRY(for_each_grid_piece(cb.span(), ce.span(), shape.span(), f));
    std::size_t d = n;
    while (d-- > 0) {
      if (w.reduced.get(d)) continue;
      cb[d] = ce[d];
      if (cb[d] < w.end[d]) {
        ce[d] = w.tile_end(d, cb[d]);
        break;
      }
      cb[d] = w.begin[d];
      ce[d] = w.tile_end(d, cb[d]);
    }
    if (d == SIZE_MAX) return {};
  }
}

// Whether `strides` step forwards and shrink along `order` (dims of one element aside): a walk of
// them then runs along the layout's innermost dims.
bool strides_follow(std::span<const std::size_t> strides, std::span<const std::size_t> extents,
                    std::span<const std::uint8_t> order) {
  std::size_t outer = SIZE_MAX;
  for (const std::uint8_t d : order) {
    if (extents[d] < 2) continue;
    if (strides[d] > PTRDIFF_MAX || strides[d] > outer) return false;
    outer = strides[d];
  }
  return true;
}

// The tile as the fold takes it: tight in the source's layout order, so that the fold's runs never
// depend on whether the read computed the tile or took a part of a larger result. A view of memory
// is taken as it is: its strides are the array's, the same for every read.
Result<storage::StridedBuf> canonical_tile(storage::StridedBuf input, const storage::ArrayStorage& source,
                                           std::span<const IndexRange> tile, bool rows_own, ReadContext& ctx) {
  const storage::Extents extents = storage::region_extents(tile);
  const std::span<const std::uint8_t> order = source.spec().layout_order();
  if (input.is_read_only() && (!rows_own || strides_follow(input.strides().span(), extents.span(), order))) {
    return input;
  }
  const Dtype& dtype = source.dtype();
  const storage::Strides tight = storage::layout_strides(extents.span(), dtype.itemsize(), order);
  bool is_tight = true;
  for (std::size_t d = 0; d < extents.size(); ++d) is_tight = is_tight && (extents[d] < 2 || input.strides()[d] == tight[d]);
  if (is_tight) return input;
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf copy, storage::materialize_out_buf(nullptr, ctx.pool(), extents.span(),
                                                                              dtype.itemsize(), dtype.alignment(), order));
  copy.copy_from(input.data(), input.strides().span(), extents.span(), dtype);
  return copy;
}

}  // namespace

std::optional<IndexRange> computed_cell(const storage::ArrayStorage& source, const DimBitmap& reduced, std::size_t dim,
                                        std::uint64_t index) {
  const std::size_t n = source.shape().size();
  if (n > NDIM_MAX || reduced.size() != n) return std::nullopt;
  const SourceWalk w = walk_grid(source, reduced);
  if (w.rows_own) return std::nullopt;
  for (std::size_t d = 0, k = 0; d < n; ++d) {
    if (reduced.get(d)) continue;
    if (k++ == dim) return w.cell(d, index);
  }
  return std::nullopt;
}

void plan_source_tiles(const storage::ArrayStorage& source, const DimBitmap& reduced,
                       std::span<const std::uint64_t> output_shape, std::span<const IndexRange> region,
                       storage::ReadPlanner& planner) {
  const std::size_t n = source.shape().size();
  if (n > NDIM_MAX || reduced.size() != n || region.size() != output_shape.size()) return;
  if (storage::region_empty(region)) return;
  static_cast<void>(for_each_tile(source_walk(source, reduced, region), [&](std::span<const IndexRange> t) -> Status {
    planner.ask_through(source, t);
    return {};
  }));
}

void reduce_tile_impl(const ReduceTileArgs& tile, ElemLayout input, ElemLayout state, TileClosure fold) {
  const std::size_t n = tile.extents.size();
  KOL_ASSERT(tile.state_strides.size() == n && tile.position_strides.size() == n && tile.input != nullptr &&
                 tile.input->ndim() == n,
             "tile of {} dims with {} state strides, {} position strides", n, tile.state_strides.size(),
             tile.position_strides.size());
  const auto walk = NdIterUnordered<3>::new_with(
      tile.extents.span(), {tile.input->strides().span(), tile.state_strides.span(), tile.position_strides.span()},
      {input, state, ElemLayout{1, 1}}, {true, true, false});
  if (walk.inner_len() == 0) return;

  const std::span<const std::byte> in = tile.input->data();
  const auto inner = walk.inner_strides();
  FoldInnerLoopFlags flags;
  flags.one_cell = inner[1] == 0;
  flags.contiguous = walk.aligned[0] && reinterpret_cast<std::uintptr_t>(in.data()) % input.alignment == 0 &&
                     inner[0] == input.itemsize && (flags.one_cell || inner[1] == state.itemsize);
  walk.walk([&](const NdOffsets<3>& off, std::size_t count, const NdOffsets<3>& st) {
    FoldInnerLoopArgs run;
    // Offsets wrap like strides; the lengths stay informative only.
    run.input = std::span<const std::byte>(advance(in.data(), off[0]), in.size() - std::min(off[0], in.size()));
    run.states = std::span<std::byte>(advance(tile.states.data(), off[1]),
                                      tile.states.size() - std::min(off[1], tile.states.size()));
    run.position = tile.position + off[2];
    run.n = count;
    run.input_stride = st[0];
    run.state_stride = st[1];
    run.index_step = st[2];
    fold(run, flags);
  });
}

void finalize_states(std::span<const std::size_t> output_extents, std::span<const std::size_t> state_strides,
                     std::span<const std::size_t> output_strides, std::uint64_t reduced_count,
                     const std::byte* states, std::byte* output, ElemLayout state, ElemLayout output_layout,
                     bool needs_finalize, FinalizeClosure finalize, IdentityClosure identity) {
  if (reduced_count == 0) {
    const auto walk = NdIterUnordered<1>::new_with(output_extents, {output_strides}, {output_layout}, {true});
    walk.walk([&](const NdOffsets<1>& off, std::size_t n, const NdOffsets<1>& st) {
      identity(advance(output, off[0]), n, st[0]);
    });
    return;
  }
  if (!needs_finalize && states == output) return;
  const auto walk = NdIterUnordered<2>::new_with(output_extents, {output_strides, state_strides},
                                                 {output_layout, state}, {true, true});
  walk.walk([&](const NdOffsets<2>& off, std::size_t n, const NdOffsets<2>& st) {
    finalize(Finalize1DArgs{reduced_count, advance(states, off[1]), st[1], advance(output, off[0]), st[0], n});
  });
}

Result<storage::StridedBuf> read_data_impl(const ReduceReadArgs& node, std::span<const IndexRange> region,
                                           ReadContext& ctx, storage::StridedBuf* out) {
  const std::span<const std::uint64_t> out_shape = node.output_shape;
  KOL_TRY(check_get_range(region, out_shape));
  KOL_TRY(storage::check_out_buf(out, out_shape));

  const Dtype& out_dtype = *node.output_dtype;
  const std::size_t out_ndim = out_shape.size();
  KOL_ASSERT(out_ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
  const storage::Extents ext = storage::region_extents(region);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf dst,
                       storage::materialize_out_buf(out, ctx.pool(), ext.span(), out_dtype.itemsize(),
                                                    out_dtype.alignment(), node.layout_order));
  std::size_t count = 1;
  for (const std::size_t e : ext) count *= e;  // no overflow: the output buffer's size did not
  if (count == 0) return dst;

  const storage::ArrayStorage& source = *node.source;
  const std::span<const std::uint64_t> src_shape = source.shape();
  const std::size_t n = src_shape.size();
  KOL_ASSERT(n <= NDIM_MAX && node.reduced.size() == n, "reduction over {} source dims with {} flags", n,
             node.reduced.size());

  // Source region: reduced dims whole, kept dims rounded out to the cells, or the region's own
  // (one more element where it has one). A region that is not that is the part of the read of it.
  const SourceWalk walk = source_walk(source, node.reduced, region);
  storage::Region cells;
  for (std::size_t d = 0; d < n; ++d) {
    if (!node.reduced.get(d)) cells.push_back(IndexRange{walk.begin[d], walk.end[d]});
  }
  if (!std::ranges::equal(cells.span(), region)) {
    KOL_ASSIGN_OR_RETURN(const storage::StridedBuf whole, read_data_impl(node, cells.span(), ctx, nullptr));
    std::size_t origin = 0;
    for (std::size_t k = 0; k < out_ndim; ++k) {
      origin += static_cast<std::size_t>(region[k].begin - cells[k].begin) * whole.strides()[k];
    }
    dst.copy_from(whole.data().subspan(origin), whole.strides().span(), ext.span(), out_dtype);
    return dst;
  }
  const std::span<const std::uint64_t> begin = walk.begin.span();
  InlineVec<std::uint64_t, NDIM_MAX> pos_strides;
  pos_strides.resize(n, 0);
  std::size_t kept = 0;
  for (std::size_t d = 0; d < n; ++d) kept += node.reduced.get(d) ? 0 : 1;
  KOL_ASSERT(kept == out_ndim, "{} kept dims for {} output dims", kept, out_ndim);
  std::uint64_t reduced_count = 1;
  for (std::size_t d = n, run = 1; d-- > 0;) {
    if (!node.reduced.get(d)) continue;
    pos_strides[d] = run;
    run *= src_shape[d];  // wraps, like the count: only ever read when no extent is 0
  }
  for (std::size_t d = 0; d < n; ++d) {
    if (node.reduced.get(d)) reduced_count *= src_shape[d];
  }

  // Where the states live.
  const std::size_t out_align = out_dtype.alignment().get();
  std::byte* const out_ptr = dst.data_mut().data();
  const storage::Strides out_strides = dst.strides();
  std::optional<PoolBuf> state_buf;
  std::byte* state_ptr = out_ptr;
  std::size_t state_len = dst.data_mut().size();
  storage::Strides state_strides = out_strides;
  if (!(node.state_size == out_dtype.itemsize() && node.state_alignment <= out_align &&
        reinterpret_cast<std::uintptr_t>(out_ptr) % out_align == 0 && strides_aligned(out_strides.span(), out_align))) {
    const auto bytes = checked_mul<std::size_t>(count, node.state_size);
    if (!bytes) [[unlikely]] return std::unexpected(shape_overflow_fail(out_shape, node.state_size));
    state_buf.emplace(ctx.pool().get(*bytes, Alignment::checked(node.state_alignment)));
    state_ptr = state_buf->data();
    state_len = *bytes;
    std::size_t s = node.state_size;
    for (std::size_t d = out_ndim; d-- > 0;) {
      state_strides[d] = s;
      s *= ext[d];
    }
  }

  // Per source dim: the state stride of the output dim it becomes, 0 when reduced.
  ReduceTileArgs tile;
  tile.state_strides.resize(n, 0);
  tile.position_strides.resize(n, 0);
  for (std::size_t d = 0, o = 0; d < n; ++d) {
    if (node.reduced.get(d)) {
      tile.position_strides[d] = pos_strides[d];
    } else {
      tile.state_strides[d] = state_strides[o++];
    }
  }

  KOL_TRY(for_each_tile(walk, [&](std::span<const IndexRange> t) -> Status {
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf read, source.read_data(t, ctx, nullptr));
    KOL_ASSIGN_OR_RETURN(const storage::StridedBuf input, canonical_tile(std::move(read), source, t, walk.rows_own, ctx));
    std::size_t state_off = 0;
    std::uint64_t position = 0;
    tile.extents.clear();
    for (std::size_t d = 0; d < n; ++d) {
      const std::uint64_t b = t[d].begin - begin[d];
      state_off += static_cast<std::size_t>(b) * tile.state_strides[d];
      position += b * tile.position_strides[d];
      tile.extents.push_back(static_cast<std::size_t>(t[d].len()));
    }
    tile.states = std::span<std::byte>(advance(state_ptr, state_off), state_len - std::min(state_off, state_len));
    tile.position = position;
    tile.input = &input;
    node.tile_step(tile);
    tile.input = nullptr;
    return {};
  }));

  finalize_states(ext.span(), state_strides.span(), out_strides.span(), reduced_count, state_ptr, out_ptr,
                  ElemLayout{node.state_size, node.state_alignment},
                  ElemLayout{static_cast<std::uint16_t>(out_dtype.itemsize()), static_cast<std::uint16_t>(out_align)},
                  node.needs_finalize, node.finalize, node.identity);
  return dst;
}

}  // namespace kol::ops::reduce
