// Slice: the view that selects a rectangular sub-box of its operand with a start, an end and a
// step per dim, keeping the operand's rank. A user-level slice (`SliceItem`: optional, possibly
// negative bounds counting from the end once) is resolved against each extent into a `DimSlice`
// (absolute bounds, positive step) when the view is built; every check happens then.
//
// Reads never copy for unit steps (the request is passed down shifted, with the caller's
// destination). A stepped read over NumPy memory or a constant without destination multiplies the
// operand's strides by the steps; any other stepped read has the operand write each selected
// position straight into the destination, one read per combination of the stepped dims'
// positions, each covering the unit-step dims whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kol/ops/shape/one_operand_view.h"
#include "kol/storage/any.h"
#include "kol/storage/region.h"

namespace kol::ops::shape {

struct SliceItem {
  std::optional<std::int64_t> start;  // absent: 0
  std::optional<std::int64_t> end;    // absent: the extent
  std::int64_t step = 1;
};

using SliceSpec = InlineVec<SliceItem, NDIM_MAX>;

// `v` counted from the end of an extent `n` when negative (once): v itself for v >= 0 (which may
// exceed n), n - |v| for -n <= v < 0, none below -n. Exact for every extent, 2^63 and beyond
// included.
constexpr std::optional<std::uint64_t> wrap_position(std::int64_t v, std::uint64_t n) {
  if (v >= 0) return static_cast<std::uint64_t>(v);
  const std::uint64_t magnitude = std::uint64_t{0} - static_cast<std::uint64_t>(v);
  if (magnitude > n) return std::nullopt;
  return n - magnitude;
}

struct DimSlice {
  std::uint64_t start = 0;  // start <= end <= extent
  std::uint64_t end = 0;
  std::uint64_t step = 1;  // >= 1

  // Selected positions: ceil((end - start) / step).
  constexpr std::uint64_t len() const { return (end - start) / step + ((end - start) % step != 0); }

  // Fails with InvalidIndex, checked in this order: "slice {} {} is out of bounds for dim with size
  // {}" for the start, then for the end ("start" or "end", the value as given, the extent); "slice
  // start {} must be <= end {}" (resolved values); "slice step {} is not supported (must be >= 1)".
  static Result<DimSlice> resolve(const SliceItem& item, std::uint64_t extent);
};

class Slice final : public NewShapeView<"Slice"> {
 public:
  // Fails (releasing `operand`) with InvalidIndex "slice has {} items but array has {} dims",
  // then with the first item's resolution error, dims in order.
  static Result<Slice> make(storage::ArrayStorageAny operand, std::span<const SliceItem> spec);
  // The same from slices already resolved (absolute bounds, which a `SliceItem` cannot hold for
  // extents of 2^63 and beyond): the count, then each slice against its extent, fail as above
  // (a bound beyond the extent as "slice end", a start after the end, a step of 0).
  static Result<Slice> make(storage::ArrayStorageAny operand, std::span<const DimSlice> slices);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;

  std::span<const DimSlice> slices() const { return slices_.span(); }

 private:
  // The operand's region under a region of the view, unit steps assumed (each dim shifted by its
  // start).
  storage::Region shifted(std::span<const IndexRange> region) const;
  template <class F>
  Status for_each_position(std::span<const IndexRange> region, F&& f) const;

  Slice(storage::ArrayStorageAny operand, InlineVec<DimSlice, NDIM_MAX> slices, DimDyn shape,
        storage::ArraySpecDynamic spec, bool unit_steps)
      : NewShapeView(std::move(operand), shape, std::move(spec)), slices_(slices), unit_steps_(unit_steps) {}

  InlineVec<DimSlice, NDIM_MAX> slices_;
  bool unit_steps_;
};

}  // namespace kol::ops::shape
