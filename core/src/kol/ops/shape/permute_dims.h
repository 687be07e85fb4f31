// PermuteDims: the view that reorders its operand's dims (a generalised transpose): view dim i
// shows operand dim perm[i]. Elements and dtype stay; every per-dim entry of the spec moves with
// its dim, and the layout order keeps the operand's memory order, so a buffer laid out by the
// view's spec is ordered as the operand's is.
//
// A read never copies and never allocates: the ranges and the destination's strides are permuted
// back into operand order and the operand writes straight into the destination; without one, the
// operand's own buffer comes back with its strides permuted. The view checks the region's rank,
// then the destination; the ranges are left to the operand's read (so a range error names the
// operand's dim perm[i]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

class PermuteDims final : public NewShapeView<"PermuteDims"> {
 public:
  // `perm` holds operand dims, each below the operand's ndim (a caller contract: dims are
  // normalised first), in any number. Fails (releasing `operand`) with InvalidShapeOperation "dims
  // length {} does not match array ndim {}" when it has another length than the operand's ndim,
  // then "duplicate dim {} in dims {}" (the dim, then the whole list) for the first repeated entry.
  static Result<PermuteDims> make(storage::ArrayStorageAny operand, std::span<const std::size_t> perm);

  // The length refusal of `make`, for a builder that refuses a list too long to hold first.
  [[nodiscard]] static Error length_error(std::size_t len, std::size_t ndim);

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

  // Entry i: the operand dim shown at view dim i.
  std::span<const std::uint8_t> perm() const { return perm_.span(); }
  // Entry j: the view dim that shows operand dim j.
  std::span<const std::uint8_t> inv_perm() const { return inv_perm_.span(); }

 private:
  // The operand's region under a region of the view (of the view's rank).
  storage::Region operand_region(std::span<const IndexRange> region) const;

  PermuteDims(storage::ArrayStorageAny operand, DimDyn shape, storage::ArraySpecDynamic spec, storage::DimOrder perm,
              storage::DimOrder inv_perm)
      : NewShapeView(std::move(operand), shape, std::move(spec)), perm_(perm), inv_perm_(inv_perm) {}

  storage::DimOrder perm_;
  storage::DimOrder inv_perm_;
};

}  // namespace kol::ops::shape
