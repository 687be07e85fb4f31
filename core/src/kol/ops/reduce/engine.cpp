#include "kol/ops/reduce/engine.h"

#include <fmt/format.h>

#include <optional>

#include "kol/util/assert.h"
#include "kol/util/checked.h"
#include "kol/grid.h"
#include "kol/storage/read_plan.h"
#include "kol/storage/region_key.h"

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

// The source region of a read (reduced dims whole, kept dims as requested) and the shapes of its
// stripes (reduced dims whole) and tiles.
struct SourceWalk {
  InlineVec<std::uint64_t, NDIM_MAX> begin, end, tile_shape, stripe_shape;
};

SourceWalk source_walk(const storage::ArrayStorage& source, const DimBitmap& reduced,
                       std::span<const IndexRange> region) {
  const std::span<const std::uint64_t> src_shape = source.shape();
  const std::size_t n = src_shape.size();
  SourceWalk w;
  InlineVec<std::uint64_t, NDIM_MAX> src_ext;
  for (std::size_t d = 0, k = 0; d < n; ++d) {
    const bool r = reduced.get(d);
    w.begin.push_back(r ? 0 : region[k].begin);
    w.end.push_back(r ? src_shape[d] : region[k].end);
    k += r ? 0 : 1;
    src_ext.push_back(w.end[d] - w.begin[d]);
  }
  w.tile_shape.resize(n);
  source.spec().read_shape_heuristic_into(w.tile_shape.span(), src_ext.span(), src_shape, source.dtype().itemsize());
  for (std::size_t d = 0; d < n; ++d) {
    KOL_ASSERT(w.tile_shape[d] >= 1, "read shape extent 0 on dim {}", d);
    w.stripe_shape.push_back(reduced.get(d) ? std::max<std::uint64_t>(src_shape[d], 1) : w.tile_shape[d]);
  }
  return w;
}

// Calls `f(tile)` for the tiles of every stripe in read order; stops at the first failure.
template <class F>
Status for_each_tile(const SourceWalk& w, F&& f) {
  return for_each_grid_piece(w.begin.span(), w.end.span(), w.stripe_shape.span(), [&](std::span<const IndexRange> stripe) {
    InlineVec<std::uint64_t, NDIM_MAX> sb, se;
    for (const IndexRange& r : stripe) {
      sb.push_back(r.begin);
      se.push_back(r.end);
    }
    return for_each_grid_piece(sb.span(), se.span(), w.tile_shape.span(), f);
  });
}

}  // namespace

void plan_source_tiles(const storage::ArrayStorage& source, const DimBitmap& reduced,
                       std::span<const std::uint64_t> output_shape, std::span<const IndexRange> region,
                       storage::ReadPlanner& planner) {
  const std::size_t n = source.shape().size();
  if (n > NDIM_MAX || reduced.size() != n || region.size() != output_shape.size()) return;
  bool keeps = false;
  for (std::size_t d = 0; d < n; ++d) keeps |= !reduced.get(d);
  if (!keeps || storage::region_empty(region)) return;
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

  // Source region: reduced dims whole, kept dims as requested.
  const SourceWalk walk = source_walk(source, node.reduced, region);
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
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf input, source.read_data(t, ctx, nullptr));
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
