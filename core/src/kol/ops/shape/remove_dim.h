// RemoveDim: the view that drops length-1 dims of its operand; the other dims keep their extents
// and their order, elements and dtype stay. Used for `squeeze`, `remove_dim` and the integer
// indices of a slice.
//
// A read never copies and never allocates: the removed dims are read at their one index, with a
// destination the operand writes straight into it (stride 0 on the removed dims), without one the
// operand's own buffer comes back with the removed dims' strides dropped. The view checks the
// destination and the region's rank; the ranges are left to the operand's read (the kept dims have
// the operand's extents), so a range error names the operand's dim. Like InsertDim it keeps its
// operand's "direct" spec flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

class RemoveDim final : public NewShapeView<"RemoveDim"> {
 public:
  // `dims` are operand dims in any order (at most NDIM_MAX of them, a caller contract). Fails
  // (releasing `operand`) with InvalidShapeOperation for the first offending entry, all tests of
  // an entry before the next: "dim {} out of bounds for array of ndim {} (dim indices must be in
  // 0..{})", "duplicate dim {}", "cannot remove dim {} with size {} (only size-1 dims can be
  // removed)". An empty list gives a view of the operand's own shape.
  static Result<RemoveDim> make(storage::ArrayStorageAny operand, std::span<const std::size_t> dims);

  // Checks the destination, then the region's rank.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

  // Entry k: the operand dim that view dim k shows (strictly rising).
  std::span<const std::uint8_t> kept_dims() const { return kept_dims_.span(); }

 private:
  // The operand's region under a region of the view (of the view's rank).
  storage::Region operand_region(std::span<const IndexRange> region) const;

  RemoveDim(storage::ArrayStorageAny operand, DimDyn shape, storage::ArraySpecDynamic spec,
            storage::DimOrder kept_dims, std::uint8_t flags)
      : NewShapeView(std::move(operand), shape, std::move(spec), flags), kept_dims_(kept_dims) {}

  storage::DimOrder kept_dims_;
};

}  // namespace kol::ops::shape
