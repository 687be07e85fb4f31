// Flip: the view that reverses its operand along chosen dims: position i on a flipped dim of
// extent n shows operand position n - 1 - i. Shape, dtype and dynamic spec are the operand's.
//
// A read reads the mirrored region of the operand once, without destination, and copies it into
// the destination (or a pooled buffer in the operand's layout order) in one strided pass that
// walks the flipped dims backwards.
#pragma once

#include <cstddef>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"

namespace kol::ops::shape {

class Flip final : public SameShapeView<"Flip"> {
 public:
  // Fails (releasing `operand`) with InvalidShapeOperation "flip dim {} is out of bounds for array
  // with ndim {}" or "duplicate dim {} in flip", for the first offending dim in the given order.
  static Result<Flip> make(storage::ArrayStorageAny operand, std::span<const std::size_t> dims);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

  DimBitmap flipped() const { return flipped_; }

 private:
  Flip(storage::ArrayStorageAny operand, DimBitmap flipped) : SameShapeView(std::move(operand)), flipped_(flipped) {}

  DimBitmap flipped_;
};

}  // namespace kol::ops::shape
