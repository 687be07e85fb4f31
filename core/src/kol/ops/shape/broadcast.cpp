/*
 * Validates a target shape, records which dims are repeated in a bitmap, and serves reads from
 * that bitmap. Reads and plans both shrink the requested region through the same helper, then
 * choose between a plain and a memoized request by whether any dim is repeated. The two choices
 * must stay paired, or the plan would announce a different kind of read from the one that follows.
 */
#include "kol/ops/shape/broadcast.h"

#include <fmt/format.h>

#include "kol/storage/shared_read.h"

namespace kol::ops::shape {

namespace {

[[gnu::cold, gnu::noinline]] Error rank_fail(std::size_t target, std::size_t ndim) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("broadcast new_shape has {} dims but array has {} dims", target, ndim));
}

[[gnu::cold, gnu::noinline]] Error extent_fail(std::size_t dim, std::uint64_t from, std::uint64_t to) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("cannot broadcast dim {} from length {} to length {}", dim, from, to));
}

}  // namespace

template <class Operand>
Result<Broadcast<Operand>> Broadcast<Operand>::make(Operand operand, std::span<const std::uint64_t> target) {
  const std::span<const std::uint64_t> s = operand.shape();
  const std::size_t d = s.size();
  if (target.size() != d) [[unlikely]] return std::unexpected(rank_fail(target.size(), d));
  KOL_TRY(check_shape_overflow(target, operand.dtype().itemsize()));
  DimBitmap broadcast = DimBitmap::new_clear(d);
  for (std::size_t i = 0; i < d; ++i) {
    // Equal extents are not a repeat, even 1 to 1: shape [3, 1, 1] to [3, 4, 1] sets bit 1 only. A
    // length of 1 may also go to 0, which does count as broadcast.
    if (s[i] == target[i]) continue;
    if (s[i] != 1) [[unlikely]] return std::unexpected(extent_fail(i, s[i], target[i]));
    broadcast.set(i, true);
  }

  // A repeated dim costs nothing per element: it gets the largest weight, so the scale order puts
  // it last, and it is no longer pinned.
  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  storage::Weights weights = src.weights;
  DimBitmap fixed = src.fixed_dims;
  for (std::size_t i = 0; i < d; ++i) {
    if (!broadcast.get(i)) continue;
    weights[i] = storage::kScaleWeightOne;
    fixed.set(i, false);
  }
  // The spec is built before the operand is moved, since src refers to the operand's own spec.
  storage::ArraySpecDynamic spec =
      storage::ArraySpecDynamic::make(src.block_shape, fixed, src.cost, weights, src.layout_order);
  return Broadcast(std::move(operand), DimDyn(target), std::move(spec), broadcast);
}

template <class Operand>
Result<storage::StridedBuf> Broadcast<Operand>::read_data(std::span<const IndexRange> region,
                                                          ReadContext& ctx, storage::StridedBuf* out) const {
  KOL_TRY(check_get_range(region, this->shape()));
  KOL_TRY(storage::check_out_buf(out, this->shape()));
  const std::size_t n = region.size();
  const storage::Region inner = collapsed(region);
  // No short cut for an empty region: the operand still checks and reads its part of it.
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf, read_operand(inner.span(), ctx));
  KOL_ASSERT(buf.ndim() == n, "operand of {} dims returned {} strides", n, buf.ndim());
  // A zero stride makes every index along a repeated dim land on the same element: an f32 operand
  // of shape [3, 1] with strides [4, 4] is seen as [3, 4] with strides [4, 0].
  storage::Strides strides = buf.strides();
  for (std::size_t i = 0; i < n; ++i) {
    if (broadcast_dims_.get(i)) strides[i] = 0;
  }
  if (out == nullptr) return std::move(buf).restrided(0, strides);
  // The extents are those of the requested region, not of the collapsed one, and this is what
  // makes the zero strides replicate elements into the destination.
  out->copy_from(buf.data(), strides.span(), storage::region_extents(region).span(), this->dtype());
  return out->view_mut(0, out->strides());
}

template <class Operand>
storage::Region Broadcast<Operand>::collapsed(std::span<const IndexRange> region) const {
  storage::Region inner = storage::Region::from(region);
  for (std::size_t i = 0; i < region.size(); ++i) {
    // The requested range is ignored here, even an empty one: columns 5..9 and 2..2 both become
    // 0..1. Dims that are not repeated keep their range.
    if (broadcast_dims_.get(i)) inner[i] = IndexRange{0, 1};
  }
  return inner;
}

template <class Operand>
Result<storage::StridedBuf> Broadcast<Operand>::read_operand(std::span<const IndexRange> region,
                                                             ReadContext& ctx) const {
  // Without a repeated dim no two pieces of a read share an operand region.
  if (!broadcast_dims_.any()) {
    // An InsertDim is held by value, not behind a handle, so its own methods are called, and it
    // forwards the request to the handle it wraps.
    if constexpr (std::is_same_v<Operand, InsertDim>) {
      return this->operand_.read_data(region, ctx, nullptr);
    } else {
      return storage::read_shared(this->operand_, region, ctx, nullptr);
    }
  }
  if constexpr (std::is_same_v<Operand, InsertDim>) {
    return this->operand_.read_memoized(region, ctx);
  } else {
    return storage::read_memoized(this->operand_, region, ctx);
  }
}

template <class Operand>
void Broadcast<Operand>::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  // There is no way to return an error from here, so a region of the wrong rank plans nothing.
  if (region.size() != this->shape_.ndim()) return;
  const storage::Region inner = collapsed(region);
  if constexpr (std::is_same_v<Operand, InsertDim>) {
    if (broadcast_dims_.any()) {
      this->operand_.plan_memoized(inner.span(), planner);
    } else {
      this->operand_.plan_reads(inner.span(), planner);
    }
  } else {
    if (broadcast_dims_.any()) {
      planner.ask_scoped(this->operand_, inner.span());
    } else {
      planner.ask(this->operand_, inner.span());
    }
  }
}

// These match the extern template declarations in the header. Another operand type needs a line in
// both places and a change to the class's static_assert.
template class Broadcast<storage::ArrayStorageAny>;
template class Broadcast<InsertDim>;

}  // namespace kol::ops::shape
