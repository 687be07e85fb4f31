/*
 * Hides chosen length-1 dims of an operand while leaving its elements where they are. `make`
 * validates the dims and records the surviving ones in rising order as `kept_dims_`. That list is
 * the whole mapping: regions and destination strides are spread out over the operand's dims
 * through it, and returned strides are gathered back through it.
 */
#include "kol/ops/shape/remove_dim.h"

#include <fmt/format.h>

#include "kol/ops/shape/view.h"

namespace kol::ops::shape {

namespace {

[[gnu::cold, gnu::noinline]] Error dim_fail(std::size_t dim, std::size_t ndim) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("dim {} out of bounds for array of ndim {} (dim indices must be in 0..{})", dim, ndim,
                           ndim));
}

[[gnu::cold, gnu::noinline]] Error duplicate_fail(std::size_t dim) {
  return Error(ErrorKind::InvalidShapeOperation, fmt::format("duplicate dim {}", dim));
}

[[gnu::cold, gnu::noinline]] Error size_fail(std::size_t dim, std::uint64_t extent) {
  return Error(ErrorKind::InvalidShapeOperation,
               fmt::format("cannot remove dim {} with size {} (only size-1 dims can be removed)", dim, extent));
}

}  // namespace

// The listed dims are checked in the caller's order, each for range, then repetition, then size,
// and the first failure is returned. Shape [1,5,1,3] with dims 0 and 2 gives shape [5,3] and kept
// dims [1,3].
Result<RemoveDim> RemoveDim::make(storage::ArrayStorageAny operand, std::span<const std::size_t> dims) {
  KOL_ASSERT(dims.size() <= NDIM_MAX, "RemoveDim given {} dims", dims.size());
  const std::span<const std::uint64_t> s = operand.shape();
  const std::size_t n = s.size();
  DimBitmap removed = DimBitmap::new_clear(n);
  for (const std::size_t d : dims) {
    // The range test guards both the bitmap and the shape lookup that follow.
    if (d >= n) [[unlikely]] return std::unexpected(dim_fail(d, n));
    if (removed.get(d)) [[unlikely]] return std::unexpected(duplicate_fail(d));
    removed.set(d, true);
    if (s[d] != 1) [[unlikely]] return std::unexpected(size_fail(d, s[d]));
  }

  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  DimDyn shape;
  storage::BlockShape block;
  storage::DimOrder kept;
  storage::Weights weights;
  DimBitmap fixed;
  for (std::size_t j = 0; j < n; ++j) {
    if (removed.get(j)) continue;
    kept.push_back(static_cast<std::uint8_t>(j));
    shape.push_back(s[j]);
    block.push_back(src.block_shape[j]);
    // Fixed bits and weights are copied only as far as the operand has them, so a shorter list is
    // not read past its end.
    if (j < src.fixed_dims.size()) fixed.push_back(src.fixed_dims.get(j));
    if (j < src.weights.size()) weights.push_back(src.weights[j]);
  }
  // Layout order: removed dims leave, the others are renumbered past the removed ones below them.
  storage::DimOrder order;
  // Removing dim 1 from the order [3,1,0,2] gives [2,0,1]: 3 and 2 each drop by one, 1 disappears
  // and 0 stays.
  for (const std::uint8_t e : src.layout_order) {
    if (removed.get(e)) continue;
    std::uint8_t below = 0;
    for (std::size_t j = 0; j < e; ++j) below += removed.get(j) ? 1 : 0;
    order.push_back(static_cast<std::uint8_t>(e - below));
  }

  storage::ArraySpecDynamic spec = storage::ArraySpecDynamic::make(block, fixed, src.cost, weights, order);
  // The flags are taken while `operand` still holds its storage, before the move in the return.
  const std::uint8_t flags = flags_kept_direct(operand.spec().flags());
  return RemoveDim(std::move(operand), shape, std::move(spec), kept, flags);
}

Result<storage::StridedBuf> RemoveDim::read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                                 storage::StridedBuf* out) const {
  // The destination is checked before the rank, so when both are bad the destination's error is
  // the one returned.
  KOL_TRY(storage::check_out_buf(out, shape()));
  const std::size_t n = operand_.ndim();
  KOL_TRY(check_region_rank(region, kept_dims_.size()));
  const storage::Region inner = operand_region(region);

  return forward_read(
      operand_, inner.span(), ctx, out,
      [&](const storage::Strides& view) {
        storage::Strides strides;
        // Slots are filled by operand dim, so all must exist first. Those of removed dims keep
        // stride 0, which has no effect because their only index is 0. With kept dims [1,3], view
        // strides [24,8] become [0,24,0,8].
        strides.resize(n, 0);
        for (std::size_t k = 0; k < kept_dims_.size(); ++k) strides[kept_dims_[k]] = view[k];
        return strides;
      },
      [&](const storage::Strides& operand) {
        storage::Strides strides;
        // A returned buffer simply loses the strides of the removed dims, and the rising kept dims
        // preserve the order of the rest.
        for (const std::uint8_t j : kept_dims_) strides.push_back(operand[j]);
        return strides;
      });
}

// Needs a region of the view's rank, which both callers check first. With kept dims [1,3] of 4,
// the region 1..4, 0..3 becomes 0..1, 1..4, 0..1, 0..3.
storage::Region RemoveDim::operand_region(std::span<const IndexRange> region) const {
  // Removed dims are read at index 0 with stride 0.
  storage::Region inner;
  inner.resize(operand_.ndim(), IndexRange{0, 1});
  for (std::size_t k = 0; k < kept_dims_.size(); ++k) inner[kept_dims_[k]] = region[k];
  return inner;
}

void RemoveDim::plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const {
  // A region of the wrong rank leaves the plan untouched, and the read returns the error.
  if (region.size() == kept_dims_.size()) planner.ask(operand_, operand_region(region).span());
}

}  // namespace kol::ops::shape
