/*
 * Turns a list of dims into a bitmap and serves reads by mirroring the region, fetching that part
 * of the operand and copying it with negated strides. The mirrored region holds the right elements
 * in the operand's order; the backward copy then reverses them. Plans mirror the region the same
 * way, so they ask for what the read will fetch.
 */
#include "kol/ops/shape/flip.h"

#include <fmt/format.h>

#include "kol/ops/shape/view.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

namespace {

[[gnu::cold, gnu::noinline]] Error dim_fail(std::size_t dim, std::size_t ndim) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("flip dim {} is out of bounds for array with ndim {}", dim, ndim));
}

[[gnu::cold, gnu::noinline]] Error duplicate_fail(std::size_t dim) {
  return Error(ErrorKind::InvalidShapeOperation, fmt::format("duplicate dim {} in flip", dim));
}

// The operand's region under a region of the view: mirrored along every flipped dim.
storage::Region mirrored(std::span<const IndexRange> region, std::span<const std::uint64_t> extents,
                         const DimBitmap& flipped) {
  storage::Region source = storage::Region::from(region);
  for (std::size_t d = 0; d < region.size(); ++d) {
    // The half-open range swaps its ends: with extent 10, view range 2..5 becomes 5..8, as view
    // positions 2, 3, 4 show operand positions 7, 6, 5. The range must lie within the extent, or
    // the unsigned subtraction wraps.
    if (flipped.get(d)) source[d] = IndexRange{extents[d] - region[d].end, extents[d] - region[d].begin};
  }
  return source;
}

}  // namespace

Result<Flip> Flip::make(storage::ArrayStorageAny operand, std::span<const std::size_t> dims) {
  const std::size_t n = operand.ndim();
  DimBitmap flipped = DimBitmap::new_clear(n);
  for (const std::size_t d : dims) {
    if (d >= n) [[unlikely]] return std::unexpected(dim_fail(d, n));
    // The bitmap cannot tell one mention of a dim from two, so a repeat has to be caught before
    // the bit is set.
    if (flipped.get(d)) [[unlikely]] return std::unexpected(duplicate_fail(d));
    flipped.set(d, true);
  }
  return Flip(std::move(operand), flipped);
}

Result<storage::StridedBuf> Flip::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                            storage::StridedBuf* out) const {
  KOL_TRY(storage::check_read_args(*this, region, out));
  const std::size_t n = region.size();
  const storage::Region source = mirrored(region, shape(), flipped_);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf src, storage::read_shared(operand_, source.span(), ctx, nullptr));
  KOL_ASSERT(src.ndim() == n, "operand of {} dims returned {} strides", n, src.ndim());

  const Dtype& dt = dtype();
  const storage::Extents ext = storage::region_extents(region);
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf result,
                       storage::materialize_out_buf(out, ctx.pool(), ext.span(), dt.itemsize(), dt.alignment(),
                                                    operand_.spec().layout_order()));
  // This must come before the origin is computed, where an extent of 0 would make ext[d] - 1 wrap.
  if (storage::region_empty(region)) return result;

  // The source is walked from its last position backwards along every flipped dim (a negative
  // stride in two's complement, which the copy routines step with signed address arithmetic).
  storage::Strides strides = src.strides();
  std::size_t origin = 0;
  for (std::size_t d = 0; d < n; ++d) {
    if (!flipped_.get(d)) continue;
    // The offset needs the stride before it is negated. For 3 elements with stride 4 the origin
    // moves to byte 8 and the stride becomes -4, so the copy visits bytes 8, 4, 0. Several flipped
    // dims add up their offsets.
    origin += offset_along(strides, d, ext[d] - 1);
    strides[d] = std::size_t{0} - strides[d];
  }
  const std::span<const std::byte> bytes = src.data();
  KOL_ASSERT(origin <= bytes.size(), "flip origin {} beyond a {}-byte source", origin, bytes.size());
  const NdCopier copy = NdCopier::for_layout(dt.itemsize(), dt.alignment().get());
  copy_box(copy, bytes.subspan(origin), strides.span(), result.data_mut(), result.strides().span(), ext.span(),
           dt.itemsize());
  return result;
}

void Flip::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  if (region.size() == ndim()) planner.ask(operand_, mirrored(region, shape(), flipped_).span());
}

}  // namespace kol::ops::shape
