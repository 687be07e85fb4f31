// Roll: the view that shifts its operand's elements cyclically along one dim: view index i on that
// dim shows operand index (i - shift) mod extent, so a positive shift moves elements towards larger
// indices. Shape, dtype and block layout are the operand's.
//
// A read copies nothing: a range that does not cross the wrap point is one operand read, handed
// the caller's destination (or none) unchanged; a range that crosses it is two operand reads, each
// written straight into its part of one materialised output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

// The least non-negative residue of `shift` modulo `extent` (0 for an empty dim), exact for every
// 64-bit shift and every extent.
constexpr std::uint64_t roll_residue(std::int64_t shift, std::uint64_t extent) {
  if (extent == 0) return 0;
  if (shift >= 0) return static_cast<std::uint64_t>(shift) % extent;
  // The magnitude in unsigned arithmetic: exact for INT64_MIN too.
  const std::uint64_t r = (std::uint64_t{0} - static_cast<std::uint64_t>(shift)) % extent;
  return r == 0 ? 0 : extent - r;
}

class Roll final : public SameShapeView<"Roll"> {
 public:
  // Rolls `dim` (below the operand's ndim: a caller contract) by `shift`, stored as its residue
  // modulo the dim's extent. Cannot fail; a shift that is a multiple of the extent still makes a
  // view, one that reads its operand unchanged.
  Roll(storage::ArrayStorageAny operand, std::size_t dim, std::int64_t shift);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

  std::size_t dim() const { return dim_; }
  // The stored shift: below the dim's extent, 0 for an empty dim.
  std::uint64_t shift() const { return shift_; }

 private:
  // One operand read: the operand's region, and where its first element lands along the rolled
  // dim (from the region's start).
  struct Piece {
    storage::Region source;
    std::uint64_t at;
  };
  // The operand reads of a region of the right rank, which both the read and its plan take: one
  // piece on one side of the wrap point, else the operand's tail and then its head; none for an
  // empty region that crosses it.
  InlineVec<Piece, 2> pieces(std::span<const IndexRange> region) const;

  std::size_t dim_;
  std::uint64_t shift_;
};

}  // namespace kol::ops::shape
