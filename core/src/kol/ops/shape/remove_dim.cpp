#include "kol/ops/shape/remove_dim.h"

#include <fmt/format.h>

#include "kol/ops/shape/view.h"

namespace kol::ops::shape {

Result<RemoveDim> RemoveDim::make(storage::ArrayStorageAny operand, std::span<const std::size_t> dims) {
  KOL_ASSERT(dims.size() <= NDIM_MAX, "RemoveDim given {} dims", dims.size());
  const std::span<const std::uint64_t> extents = operand.shape();
  const std::size_t n = extents.size();
  DimBitmap removed = DimBitmap::new_clear(n);
  for (const std::size_t d : dims) {
    if (d >= n) [[unlikely]] {
      return make_error(ErrorKind::InvalidShapeOperation,
                        fmt::format("dim {} out of bounds for array of ndim {} (dim indices must be in 0..{})", d, n, n));
    }
    if (removed.get(d)) [[unlikely]] return make_error(ErrorKind::InvalidShapeOperation, fmt::format("duplicate dim {}", d));
    removed.set(d, true);
    if (extents[d] != 1) [[unlikely]] {
      return make_error(ErrorKind::InvalidShapeOperation,
                        fmt::format("cannot remove dim {} with size {} (only size-1 dims can be removed)", d, extents[d]));
    }
  }
  const storage::ArraySpecDynamic& src = operand.spec().dynamic();
  DimDyn shape;
  storage::DimOrder kept;
  storage::BlockShape block;
  storage::Weights weights;
  DimBitmap fixed = DimBitmap::new_clear(0);
  std::uint8_t below[NDIM_MAX] = {};  // removed dims below each dim
  for (std::size_t j = 0, r = 0; j < n; ++j) {
    below[j] = static_cast<std::uint8_t>(r);
    if (removed.get(j)) {
      ++r;
      continue;
    }
    kept.push_back(static_cast<std::uint8_t>(j));
    shape.push_back(extents[j]);
    block.push_back(src.block_shape[j]);
    if (j < src.weights.size()) weights.push_back(src.weights[j]);
    if (j < src.fixed_dims.size()) fixed.push_back(src.fixed_dims.get(j));
  }
  storage::DimOrder order;
  for (const std::uint8_t e : src.layout_order) {
    if (!removed.get(e)) order.push_back(static_cast<std::uint8_t>(e - below[e]));
  }
  storage::ArraySpecDynamic spec = storage::ArraySpecDynamic::make(block, fixed, src.cost, weights, order);
  const std::uint8_t flags = flags_kept_direct(operand.spec().flags());
  return RemoveDim(std::move(operand), shape, std::move(spec), kept, flags);
}

Result<storage::StridedBuf> RemoveDim::read_data(std::span<const IndexRange> region, storage::ReadContext& ctx,
                                                 storage::StridedBuf* out) const {
  KOL_TRY(storage::check_out_buf(out, shape()));
  if (region.size() != shape_.ndim()) [[unlikely]] return std::unexpected(get_range_fail_ndim(shape_.ndim(), region.size()));
  const std::size_t n = operand_.ndim();
  InlineVec<IndexRange, NDIM_MAX> inner;
  inner.resize(n, IndexRange{0, 1});
  for (std::size_t k = 0; k < kept_.size(); ++k) inner[kept_[k]] = region[k];

  if (out != nullptr) {
    storage::Strides strides;
    strides.resize(n, 0);
    for (std::size_t k = 0; k < kept_.size(); ++k) strides[kept_[k]] = out->strides()[k];
    storage::StridedBuf into = out->view_mut(0, strides);
    KOL_TRY(operand_.read_data(inner.span(), ctx, &into));
    return out->view_mut(0, out->strides());
  }
  KOL_ASSIGN_OR_RETURN(storage::StridedBuf buf, operand_.read_data(inner.span(), ctx, nullptr));
  KOL_ASSERT(buf.ndim() == n, "operand of {} dims returned {} strides", n, buf.ndim());
  storage::Strides strides;
  for (const std::uint8_t j : kept_) strides.push_back(buf.strides()[j]);
  return std::move(buf).restrided(0, strides);
}

}  // namespace kol::ops::shape
