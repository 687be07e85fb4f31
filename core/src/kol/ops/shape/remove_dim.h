// RemoveDim: the view that drops length-1 dims from its operand's shape; the other dims keep
// their extents and order. A read is handed down with the removed dims pinned to their single
// index, into the caller's destination (seen with the removed dims at stride 0) or, without one,
// into whatever buffer the operand returns. The view keeps its operand's "direct" spec flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/storage/any.h"

namespace kol::ops::shape {

class RemoveDim final : public storage::ArrayStorage {
 public:
  // Fails (releasing `operand`) with InvalidShapeOperation, for the first offending dim in the
  // given order: "dim {} out of bounds for array of ndim {} (dim indices must be in 0..{})",
  // "duplicate dim {}", "cannot remove dim {} with size {} (only size-1 dims can be removed)".
  static Result<RemoveDim> make(storage::ArrayStorageAny operand, std::span<const std::size_t> dims);

  // Checks the destination, then the region's rank; the operand's read checks the ranges.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, storage::ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
  const Dtype& dtype() const override { return operand_.dtype(); }
  storage::ArraySpec spec() const override {
    return storage::ArraySpec(operand_.spec().shared_ref(), spec_, flags_);
  }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("RemoveDim", {&operand_}); }

  const storage::ArrayStorageAny& operand() const { return operand_; }
  // Entry k: the operand dim that view dim k shows (strictly rising).
  std::span<const std::uint8_t> kept_dims() const { return kept_.span(); }

 private:
  RemoveDim(storage::ArrayStorageAny operand, DimDyn shape, storage::ArraySpecDynamic spec, storage::DimOrder kept,
            std::uint8_t flags)
      : operand_(std::move(operand)), shape_(shape), spec_(std::move(spec)), kept_(kept), flags_(flags) {}

  storage::ArrayStorageAny operand_;
  DimDyn shape_;
  storage::ArraySpecDynamic spec_;
  storage::DimOrder kept_;
  std::uint8_t flags_;
};

}  // namespace kol::ops::shape
