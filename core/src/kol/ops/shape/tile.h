// Tile and Repeat: the views that repeat their operand `repeats` times along one dim, the extent
// there becoming n * repeats. `Tile` repeats the whole sequence (output i shows operand i mod n);
// `Repeat` repeats each element in place (output o shows operand o div repeats).
//
// Tile reads are zero-copy while the requested range crosses at most one period boundary (one
// forwarded read, or two reads straight into the destination); a longer range reads one period
// once and replicates it with at most three strided copies. Repeat reads the covering source range
// once and writes every repetition with at most three strided copies. Both copies use one extra
// internal dim with a zero source stride, so both views take at most NDIM_MAX - 1 dims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

namespace detail {

// What Tile and Repeat share: the repeated dim and count, the checks and the output buffer.
template <NodeName Name>
class RepeatedView : public NewShapeView<Name> {
 public:
  std::uint64_t repeats() const { return repeats_; }
  std::size_t dim() const { return dim_; }

 protected:
  struct Parts {
    DimDyn shape;
    std::uint64_t operand_extent;  // on dim
  };
  // The checks of both views, in order: rank below NDIM_MAX ("{name} requires ndim < NDIM_MAX
  // ({}); got {} (one extra dim is used internally during reads)"), dim in range ("{name} dim {}
  // is out of bounds for array with ndim {}"), the new extent ("{name} overflow: shape[{}] ({}) *
  // repeats ({}) exceeds u64"), then the element bytes (`shape_overflow_fail`); all
  // InvalidShapeOperation.
  static Result<Parts> check(const char* name, const storage::ArrayStorageAny& operand, std::uint64_t repeats,
                             std::size_t dim);

  RepeatedView(storage::ArrayStorageAny operand, std::uint64_t repeats, std::size_t dim, DimDyn shape,
               storage::ArraySpecDynamic spec)
      : NewShapeView<Name>(std::move(operand), shape, std::move(spec)),
        repeats_(repeats),
        dim_(static_cast<std::uint8_t>(dim)) {}

  // The frame checks, then the output buffer (caller's or pooled in the view's layout order).
  Result<storage::StridedBuf> materialize(std::span<const IndexRange> region, ReadContext& ctx,
                                          storage::StridedBuf* out) const;

  std::uint64_t repeats_;
  std::uint8_t dim_;
};

extern template class RepeatedView<"Tile">;
extern template class RepeatedView<"Repeat">;

}  // namespace detail

class Tile final : public detail::RepeatedView<"Tile"> {
 public:
  // Fails (releasing `operand`) with the checks of `RepeatedView::check` named "tile".
  static Result<Tile> make(storage::ArrayStorageAny operand, std::uint64_t repeats, std::size_t dim);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

 private:
  using RepeatedView::RepeatedView;

  // The operand reads of a non-empty region of the right rank, which both the read and its plan
  // take: the part of one period the region lies in (read with the destination given), the parts
  // on each side of one period boundary (each straight into its part of the output, the second
  // `head` along the dim), or the whole period (read once and replicated).
  struct Reads {
    enum class Form : std::uint8_t { Within, Across, Period };
    Form form;
    storage::Region first;
    storage::Region second;  // Across only
    std::uint64_t head = 0;  // Across only
  };
  Reads reads(std::span<const IndexRange> region) const;
};

class Repeat final : public detail::RepeatedView<"Repeat"> {
 public:
  // Fails (releasing `operand`) with the checks of `RepeatedView::check` named "repeat".
  static Result<Repeat> make(storage::ArrayStorageAny operand, std::uint64_t repeats, std::size_t dim);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

 private:
  using RepeatedView::RepeatedView;

  // The one operand read of a non-empty region of the right rank, which both the read and its
  // plan take: the source elements the region's repetitions come from.
  storage::Region source_region(std::span<const IndexRange> region) const;
};

}  // namespace kol::ops::shape
