// InsertDim: the view that inserts length-1 dims into its operand's shape; elements, their order
// and the dtype stay. Positions are gap indices of the operand: q in 0..=ndim names the gap before
// operand dim q (q = ndim: after the last); each occurrence of q inserts one dim there, in any order
// and with repeats. Converting output positions into gaps is the caller's job.
//
// A read never copies elements: with a destination the operand writes straight into it, seen
// without the inserted dims; without one the operand's own buffer is returned with stride 0 on the
// inserted dims. The view keeps its operand's "direct" spec flag (NumPy memory, constants).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

class InsertDim final : public NewShapeView<"InsertDim"> {
 public:
  // Fails (releasing `operand`) with TooManyDimensions "Too many dimensions: {} (max={})" when the
  // operand's ndim plus the number of positions exceeds NDIM_MAX, then with InvalidShapeOperation
  // "dim {} out of bounds for array of ndim {} (gap indices must be in 0..={})" for the first
  // position beyond the operand's ndim, in the caller's order.
  static Result<InsertDim> make(storage::ArrayStorageAny operand, std::span<const std::size_t> gaps);
  static Result<InsertDim> make(storage::ArrayStorageAny operand, std::size_t gap) {
    return make(std::move(operand), std::span<const std::size_t>(&gap, 1));
  }

  // Checks the destination first, then the region's rank and ranges. A region with an empty range
  // reads nothing: the destination, or an empty pooled buffer, is returned.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

  // As a read without destination, through the context's memo of repeated sub-reads
  // (storage/shared/read_memo.h); for the broadcast view, which reads one collapsed region per
  // piece.
  Result<storage::StridedBuf> read_memoized(std::span<const IndexRange> region, ReadContext& ctx) const;
  // What `read_memoized` reads, for the plan.
  void plan_memoized(std::span<const IndexRange> region, storage::ReadPlanner& planner) const;

  // Entry k: the output dim that operand dim k occupies (strictly rising).
  std::span<const std::uint8_t> dim_map() const { return dim_map_.span(); }

 private:
  InsertDim(storage::ArrayStorageAny operand, DimDyn shape, storage::ArraySpecDynamic spec,
            storage::DimOrder dim_map, std::uint8_t flags)
      : NewShapeView(std::move(operand), shape, std::move(spec), flags), dim_map_(dim_map) {}

  // The operand's region under a region of the view (of the view's rank).
  storage::Region operand_region(std::span<const IndexRange> region) const;
  // The no-destination read after the checks: the operand's buffer with stride 0 on the inserted
  // dims, read through the memo when asked.
  Result<storage::StridedBuf> read_view(std::span<const IndexRange> region, ReadContext& ctx,
                                        bool memoized) const;

  storage::DimOrder dim_map_;
};

}  // namespace kol::ops::shape
