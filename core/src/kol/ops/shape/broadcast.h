// Broadcast: the view that repeats its operand along length-1 dims to a target shape of the same
// rank. It is generic over its operand: a type-erased handle, or an `InsertDim` held by value, so
// that giving an operand leading dims and broadcasting it is one node (no intermediate handle).
//
// A read fetches the operand over the collapsed region (one element deep along every broadcast
// dim) once, through the read's memo of repeated sub-reads (storage/shared/read_memo.h): the pieces
// of an outer read ask for the same collapsed region again and again, and inside a memo scope the
// operand (a reduction, a decode) is evaluated once for them all. Without a destination the
// operand's buffer is returned with stride 0 along the broadcast dims: nothing is copied or
// allocated, and consumers such as the pipeline engine take the zero strides as they are. With a
// destination the collapsed data is replicated into it in one strided copy.
#pragma once

#include <cstdint>
#include <span>

#include "kol/ops/shape/insert_dim.h"
#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

template <class Operand>
class Broadcast final : public NewShapeView<"Broadcast", Operand> {
  static_assert(std::is_same_v<Operand, storage::ArrayStorageAny> || std::is_same_v<Operand, InsertDim>);

 public:
  // Fails (releasing `operand`), in this order, with InvalidShapeOperation: "broadcast new_shape
  // has {} dims but array has {} dims" for a target of another rank; "shape has overflowed u64
  // product with itemsize {}: {}" when the target's extents times the item size overflow (tested
  // at every step, so a later 0 does not hide it); "cannot broadcast dim {} from length {} to
  // length {}" for the first operand extent that is neither the target's nor 1.
  static Result<Broadcast> make(Operand operand, std::span<const std::uint64_t> target);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

  // Bit d set: dim d repeats the operand's single element along it.
  DimBitmap broadcast_dims() const { return broadcast_dims_; }

 private:
  using Base = NewShapeView<"Broadcast", Operand>;

  Broadcast(Operand operand, DimDyn shape, storage::ArraySpecDynamic spec, DimBitmap broadcast_dims)
      : Base(std::move(operand), shape, std::move(spec)), broadcast_dims_(broadcast_dims) {}

  // The operand's region under a region of the right rank, which both the read and its plan take:
  // the region with every broadcast dim collapsed to index 0.
  storage::Region collapsed(std::span<const IndexRange> region) const;
  // The operand's read of the collapsed region, without destination.
  Result<storage::StridedBuf> read_operand(std::span<const IndexRange> region, ReadContext& ctx) const;

  DimBitmap broadcast_dims_;
};

extern template class Broadcast<storage::ArrayStorageAny>;
extern template class Broadcast<InsertDim>;

}  // namespace kol::ops::shape
