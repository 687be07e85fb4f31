/*
 * Stretches one dim of an operand by repetition, either of the whole sequence or of each element.
 * Both `make` functions run the shared `check` and derive the view's spec; a read then validates
 * the region, leaves early when it is empty, translates it into operand boxes and fills the output
 * from them. The translation sits in `reads` and `source_region`, which `plan_reads` calls too, so
 * plan and read name the same boxes. The early exit must precede it, because it divides by the
 * operand's extent or the repeat count, and either may be 0.
 */
#include "kol/ops/shape/tile.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kol/ops/shape/view.h"
#include "kol/util/checked.h"

namespace kol::ops::shape {

namespace {

[[gnu::cold, gnu::noinline]] Error rank_fail(const char* name, std::size_t ndim) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("{} requires ndim < NDIM_MAX ({}); got {} (one extra dim is used internally during reads)",
                           name, NDIM_MAX, ndim));
}

[[gnu::cold, gnu::noinline]] Error dim_fail(const char* name, std::size_t dim, std::size_t ndim) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("{} dim {} is out of bounds for array with ndim {}", name, dim, ndim));
}

// Takes the two factors rather than their product, which at this point is known not to fit in 64
// bits.
[[gnu::cold, gnu::noinline]] Error extent_fail(const char* name, std::size_t dim, std::uint64_t extent,
                                               std::uint64_t repeats) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("{} overflow: shape[{}] ({}) * repeats ({}) exceeds u64", name, dim, extent, repeats));
}

// Clamps instead of truncating: 2^32 + 1 becomes 2^32 - 1, where a plain cast would give 1.
std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// One strided copy in which `dim` of the box is split into an outer and an inner dim, each with
// its own extent and source and destination strides; every other dim keeps its extent and strides.
struct SplitCopy {
  NdCopier copy;
  std::uint16_t itemsize;
  std::size_t dim;

  // Strides are in bytes. A source stride of 0 makes each step along the axis read the same bytes
  // again, which is how a repetition is expressed.
  struct Axis {
    std::size_t extent, src_stride, dst_stride;
  };

  // `extents[dim]` is overwritten, so callers may leave any value there. The inner axis takes slot
  // `dim` first and the inserts push it to `dim + 1`: extents {2, 12} split on dim 1 into 2 by 5
  // become {2, 2, 5}. The box gains one rank, which is why `check` refuses operands that already
  // have NDIM_MAX dims.
  void operator()(std::span<const std::byte> src, const storage::Strides& src_strides, std::span<std::byte> dst,
                  const storage::Strides& dst_strides, const storage::Extents& extents, Axis outer, Axis inner) const {
    storage::Extents e = extents;
    storage::Strides ss = src_strides, ds = dst_strides;
    e[dim] = inner.extent;
    ss[dim] = inner.src_stride;
    ds[dim] = inner.dst_stride;
    e.insert(dim, outer.extent);
    ss.insert(dim, outer.src_stride);
    ds.insert(dim, outer.dst_stride);
    copy_box(copy, src, ss.span(), dst, ds.span(), e.span(), itemsize);
  }
};

}  // namespace

namespace detail {

// Each check protects the next step: `dim` must be in range before it indexes the shape, and the
// product must fit before it is stored. The byte check needs the grown shape, since every extent
// can fit in 64 bits while their product times the item size does not.
template <NodeName Name>
Result<typename RepeatedView<Name>::Parts> RepeatedView<Name>::check(const char* name,
                                                                     const storage::ArrayStorageAny& operand,
                                                                     std::uint64_t repeats, std::size_t dim) {
  const std::size_t n = operand.ndim();
  if (n >= NDIM_MAX) [[unlikely]] return std::unexpected(rank_fail(name, n));
  if (dim >= n) [[unlikely]] return std::unexpected(dim_fail(name, dim, n));
  const std::uint64_t extent = operand.shape()[dim];
  const std::optional<std::uint64_t> grown = checked_mul(extent, repeats);
  if (!grown) [[unlikely]] return std::unexpected(extent_fail(name, dim, extent, repeats));
  DimDyn shape(operand.shape());
  shape[dim] = *grown;
  KOL_TRY(check_shape_overflow(shape.extents(), operand.dtype().itemsize()));
  return Parts{shape, extent};
}

template <NodeName Name>
Result<storage::StridedBuf> RepeatedView<Name>::materialize(std::span<const IndexRange> region, ReadContext& ctx,
                                                            storage::StridedBuf* out) const {
  const Dtype& dt = this->dtype();
  return storage::materialize_out_buf(out, ctx.pool(), storage::region_extents(region).span(), dt.itemsize(),
                                      dt.alignment(), this->spec_.layout_order.span());
}

// The member templates are defined in this file and the header declares both instantiations
// extern, so another name for the view needs its own line here and there.
template class RepeatedView<"Tile">;
template class RepeatedView<"Repeat">;

}  // namespace detail

Result<Tile> Tile::make(storage::ArrayStorageAny operand, std::uint64_t repeats, std::size_t dim) {
  KOL_ASSIGN_OR_RETURN(const Parts parts, check("tile", operand, repeats, dim));
  // The tiled dim repeats data at no cost per element, like a broadcast one: full weight, not pinned.
  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  storage::BlockShape block = src.block_shape;
  // The operand's block length is kept, not scaled by `repeats`, and capped at the new extent. The
  // floor of 1 matters when that extent is 0.
  block[dim] = std::max<std::uint32_t>(1, std::min(block[dim], saturate_u32(parts.shape[dim])));
  DimBitmap fixed = src.fixed_dims;
  fixed.set(dim, false);
  storage::Weights weights = src.weights;
  weights[dim] = storage::kScaleWeightOne;
  storage::ArraySpecDynamic spec = storage::ArraySpecDynamic::make(block, fixed, src.cost, weights, src.layout_order);
  return Tile(std::move(operand), repeats, dim, parts.shape, std::move(spec));
}

// Needs a non-empty region: the operand's extent is then at least 1, so the modulo is defined.
Tile::Reads Tile::reads(std::span<const IndexRange> region) const {
  const std::uint64_t n = operand_.shape()[dim_];
  const std::uint64_t len = region[dim_].len();
  const std::uint64_t phase = region[dim_].begin % n;
  Reads r{Reads::Form::Within, storage::Region::from(region), {}, 0};
  // The sum cannot wrap: `phase` is at most the region's begin, so it stays at or below the
  // region's end.
  if (phase + len <= n) {
    r.first[dim_] = IndexRange{phase, phase + len};
  } else if (len <= n) {
    // With n = 5 and the range [3, 7), phase is 3 and len 4: head is 2, the first read takes [3,
    // 5) and the second [0, 2).
    r.form = Reads::Form::Across;
    r.head = n - phase;
    r.second = r.first;
    r.first[dim_] = IndexRange{phase, n};
    r.second[dim_] = IndexRange{0, len - r.head};
  } else {
    // More than n positions are wanted, so every operand index along the dim occurs at least once
    // and the whole period is needed.
    r.form = Reads::Form::Period;
    r.first[dim_] = IndexRange{0, n};
  }
  return r;
}

Result<storage::StridedBuf> Tile::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                            storage::StridedBuf* out) const {
  KOL_TRY(storage::check_read_args(*this, region, out));
  if (storage::region_empty(region)) return materialize(region, ctx, out);
  const std::size_t dim = dim_;
  const std::uint64_t n = operand_.shape()[dim];
  const std::uint64_t b = region[dim].begin;
  const std::uint64_t len = region[dim].len();
  const std::uint64_t phase = b % n;
  const Reads source = reads(region);

  // Inside one period: the operand's own read.
  if (source.form == Reads::Form::Within) return storage::read_shared(operand_, source.first.span(), ctx, out);

  KOL_ASSIGN_OR_RETURN(storage::StridedBuf result, materialize(region, ctx, out));
  const storage::Strides strides = result.strides();

  // Across one period boundary: the two pieces are read straight into the destination.
  if (source.form == Reads::Form::Across) {
    storage::StridedBuf first = result.view_mut(0, strides);
    KOL_TRY(storage::read_shared(operand_, source.first.span(), ctx, &first));
    // The second piece starts `head` positions along the dim and keeps the full output's strides,
    // so the pieces fit together even when the dim is not the outermost one.
    storage::StridedBuf second = result.view_mut(offset_along(strides, dim, source.head), strides);
    KOL_TRY(storage::read_shared(operand_, source.second.span(), ctx, &second));
    return result;
  }

  // Longer than a period: one period is read once and replicated.
  KOL_ASSIGN_OR_RETURN(const storage::StridedBuf temp, storage::read_shared(operand_, source.first.span(), ctx, nullptr));
  KOL_ASSERT(temp.ndim() == region.size(), "operand of {} dims returned {} strides", region.size(), temp.ndim());
  const Dtype& dt = dtype();
  const NdCopier copy = NdCopier::for_layout(dt.itemsize(), dt.alignment().get());
  const storage::Strides& ts = temp.strides();
  const std::span<const std::byte> src = temp.data();
  const std::span<std::byte> dst = result.data_mut();
  // For n = 5 and the range [3, 16): phase 3, len 13, head 2, rest 11, periods 2, tail 1. The
  // output along the dim is positions 0-1 from operand 3-4, positions 2-11 from two full periods,
  // and position 12 from operand 0. At phase 0 the head is itself a full period. `rest` cannot
  // underflow, as len exceeds n here.
  const std::uint64_t head = n - phase;
  const std::uint64_t rest = len - head;
  const std::uint64_t periods = rest / n;
  const std::uint64_t tail = rest % n;
  storage::Extents ext = storage::region_extents(region);

  ext[dim] = head;
  copy_box(copy, src.subspan(offset_along(ts, dim, phase)), ts.span(), dst, strides.span(), ext.span(),
           dt.itemsize());
  // The outer axis steps over periods with source stride 0, rereading the same period, while the
  // destination advances n positions each time. It is skipped when head and tail cover the range,
  // as for [1, 7) with n = 5: head 4, tail 2.
  if (periods > 0) {
    const SplitCopy split{copy, dt.itemsize(), dim};
    split(src, ts, dst.subspan(offset_along(strides, dim, head)), strides, ext,
          {static_cast<std::size_t>(periods), 0, offset_along(strides, dim, n)},
          {static_cast<std::size_t>(n), ts[dim], strides[dim]});
  }
  ext[dim] = tail;
  copy_box(copy, src, ts.span(), dst.subspan(offset_along(strides, dim, head + periods * n)), strides.span(),
           ext.span(), dt.itemsize());
  return result;
}

Result<Repeat> Repeat::make(storage::ArrayStorageAny operand, std::uint64_t repeats, std::size_t dim) {
  KOL_ASSIGN_OR_RETURN(const Parts parts, check("repeat", operand, repeats, dim));
  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  storage::BlockShape block = src.block_shape;
  // A block of the operand covers `repeats` times as many output positions: block 4 repeated 3
  // times gives 12, capped at the new extent. The multiplication saturates so that a huge count
  // cannot wrap to a small block.
  const std::uint32_t scaled = saturating_mul(block[dim], saturate_u32(repeats));
  block[dim] = std::max<std::uint32_t>(1, std::min(saturate_u32(parts.shape[dim]), scaled));
  storage::ArraySpecDynamic spec =
      storage::ArraySpecDynamic::make(block, src.fixed_dims, src.cost, src.weights, src.layout_order);
  return Repeat(std::move(operand), repeats, dim, parts.shape, std::move(spec));
}

Result<storage::StridedBuf> Repeat::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                              storage::StridedBuf* out) const {
  KOL_TRY(storage::check_read_args(*this, region, out));
  if (storage::region_empty(region)) return materialize(region, ctx, out);
  const std::size_t dim = dim_;
  const std::uint64_t r = repeats_;
  const std::uint64_t b = region[dim].begin;
  const std::uint64_t e = region[dim].end;
  const storage::Region source = source_region(region);
  const std::uint64_t s0 = source[dim].begin;
  const std::uint64_t s1 = source[dim].end;
  // The operand cannot write into `out` directly, since its elements land `repeats` positions
  // apart, so it is read into its own buffer.
  KOL_ASSIGN_OR_RETURN(const storage::StridedBuf temp, storage::read_shared(operand_, source.span(), ctx, nullptr));
  KOL_ASSERT(temp.ndim() == region.size(), "operand of {} dims returned {} strides", region.size(), temp.ndim());
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf result, materialize(region, ctx, out));

  const Dtype& dt = dtype();
  const SplitCopy split{NdCopier::for_layout(dt.itemsize(), dt.alignment().get()), dt.itemsize(), dim};
  const storage::Strides& ts = temp.strides();
  const storage::Strides strides = result.strides();
  const std::span<const std::byte> src = temp.data();
  const std::span<std::byte> dst = result.data_mut();
  const storage::Extents ext = storage::region_extents(region);
  const std::uint64_t count = s1 - s0;
  // For r = 3 and the range [4, 11) the source is [1, 4), so h0 = 1 and tl = 2: element 1 is shown
  // twice, element 2 three times and element 3 twice, 7 positions in all.
  const std::uint64_t h0 = b - s0 * r;        // phase of the first element within its repetitions
  const std::uint64_t tl = e - (s1 - 1) * r;  // repetitions of the last source element requested

  // Source elements [i0, i1) of temp, each written at its phases [p0, p1).
  const auto piece = [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t p0, std::uint64_t p1) {
    if (i0 >= i1 || p0 >= p1) return;
    split(src.subspan(offset_along(ts, dim, i0)), ts, dst.subspan(offset_along(strides, dim, (s0 + i0) * r + p0 - b)),
          strides, ext, {static_cast<std::size_t>(i1 - i0), ts[dim], offset_along(strides, dim, r)},
          {static_cast<std::size_t>(p1 - p0), 0, strides[dim]});
  };
  // A single source element may be cut at both ends, so both limits go into one piece: [4, 5) with
  // r = 3 gives phases [1, 2).
  if (count == 1) {
    piece(0, 1, h0, tl);
  } else {
    if (h0 > 0) piece(0, 1, h0, r);
    // Takes the elements whose repetitions are all requested, leaving out a cut first or last one.
    // With two elements, both cut, the range is empty and `piece` returns at once.
    piece(h0 > 0 ? 1 : 0, tl < r ? count - 1 : count, 0, r);
    if (tl < r) piece(count - 1, count, 0, tl);
  }
  return result;
}

// A wrong rank plans nothing; the guard also keeps `reads` from indexing past the region.
void Tile::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() != ndim() || storage::region_empty(region)) return;
  const Reads source = reads(region);
  planner.ask(operand_, source.first.span());
  if (source.form == Reads::Form::Across) planner.ask(operand_, source.second.span());
}

storage::Region Repeat::source_region(std::span<const IndexRange> region) const {
  const std::uint64_t r = repeats_;
  const std::uint64_t e = region[dim_].end;
  storage::Region source = storage::Region::from(region);
  // The end is rounded up without computing e + r - 1, which could wrap: e = 11, r = 3 gives 3 + 1
  // = 4.
  source[dim_] = IndexRange{region[dim_].begin / r, e / r + (e % r != 0)};
  return source;
}

void Repeat::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() != ndim() || storage::region_empty(region)) return;
  planner.ask(operand_, source_region(region).span());
}

}  // namespace kol::ops::shape
