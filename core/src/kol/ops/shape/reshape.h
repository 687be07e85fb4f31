// Reshape: the view that reinterprets its operand's elements, taken in row-major order (last dim
// fastest), under a new shape with the same element count. Dtype stays; the spec carries the
// operand's block extents, pinned dims and weights over to the new dims whose element strides
// match an operand dim's; a new dim that merges operand dims whole gets whole rows of operand
// blocks as its block extent, so that reads cut by the spec decode each block once.
//
// A read materialises the output (the caller's destination, or a pooled buffer) and has the
// operand write into re-strided views of it, box by box; nothing is staged or copied by the view.
// The shapes split into groups of dims whose products agree (old dims [a, b) hold the same
// elements as new dims [c, d)); within a group the requested part of the new dims is cut into
// runs that are contiguous in the operand and evenly strided in the output, and each run into the
// few operand boxes it covers (its partial first row, the whole rows, its partial last row, per
// dim). Whole trailing dims merge into one run, so a range of whole rows is one operand read; a
// box of each group combines with every box of the others into one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"

namespace kol::ops::shape {

class Reshape final : public NewShapeView<"Reshape"> {
 public:
  // Fails (releasing `operand`) with TooManyDimensions "Too many dimensions: {} (max={})" for more
  // than NDIM_MAX new extents, then with InvalidShapeOperation "cannot reshape array of shape {}
  // into shape {}" when the new element count overflows or differs from the operand's.
  static Result<Reshape> make(storage::ArrayStorageAny operand, std::span<const std::uint64_t> shape);

  // Checks the region's rank and ranges, then the destination. A region with an empty range reads
  // nothing.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;


  // Operand dims [old_begin, old_end) hold the same elements, in the same order, as new dims
  // [new_begin, new_end); either side may be empty when the other's extents are all 1.
  struct Group {
    std::uint8_t old_begin, old_end, new_begin, new_end;
  };

 private:
  Reshape(storage::ArrayStorageAny operand, DimDyn shape, storage::ArraySpecDynamic spec,
          InlineVec<Group, NDIM_MAX> groups)
      : NewShapeView(std::move(operand), shape, std::move(spec)), groups_(groups) {}

  InlineVec<Group, NDIM_MAX> groups_;  // empty when there are no elements
};

}  // namespace kol::ops::shape
