// Concatenate and Stack: the joins. `Concatenate` puts arrays of one rank and dtype end to end
// along an existing dim; `Stack` puts arrays of one shape and dtype side by side along a new dim.
// Both hold their inputs as core array handles in call order and are read by materialising the
// destination and letting each input that the region selects write straight into its part of it:
// nothing is copied by the join itself, and inputs outside the region are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kol/array/array.h"
#include "kol/storage/any.h"

namespace kol::ops::shape {

class Concatenate final : public storage::ArrayStorage {
 public:
  // Fails (releasing every input), in this order: InvalidShapeOperation "cannot concatenate zero
  // arrays"; "concat dim {} out of bounds for arrays with ndim {}"; then input by input, the
  // shape ("cannot stack arrays of different shapes: {} != {}", the shape so far first) before
  // the dtype (UnsupportedDtype "cannot stack arrays of different dtypes: {} != {}"); then the
  // element bytes (`shape_overflow_fail`).
  static Result<Concatenate> make(std::vector<array::Array> arrays, std::size_t dim);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
  const Dtype& dtype() const override { return inputs_.front().dtype(); }
  storage::ArraySpec spec() const override {
    return storage::ArraySpec(inputs_.front().storage().spec().shared_ref(), spec_, 0);
  }
  storage::ArrayStorageInfo info() const override;

  std::span<const array::Array> inputs() const { return inputs_; }
  // Entry i: the end of input i along the joined dim (the sum of the extents of inputs 0..=i).
  std::span<const std::uint64_t> offsets() const { return offsets_; }
  std::size_t dim() const { return dim_; }

 private:
  Concatenate(std::vector<array::Array> inputs, std::vector<std::uint64_t> offsets, std::size_t dim, DimDyn shape,
              storage::ArraySpecDynamic spec)
      : inputs_(std::move(inputs)),
        offsets_(std::move(offsets)),
        shape_(shape),
        spec_(std::move(spec)),
        dim_(static_cast<std::uint8_t>(dim)) {}

  // The first input whose end lies beyond `b` (a scan up to 32 inputs, a binary search beyond).
  std::size_t first_after(std::uint64_t b) const;
  // The input reads of a non-empty region of the right rank, which both the read and its plan
  // take: `f(input k, its region, where it lands along the joined dim from the region's start)`
  // for each input the region selects, in order; stops at the first failure.
  template <class F>
  Status for_each_part(std::span<const IndexRange> region, F&& f) const;

  std::vector<array::Array> inputs_;
  std::vector<std::uint64_t> offsets_;
  DimDyn shape_;
  storage::ArraySpecDynamic spec_;
  std::uint8_t dim_;
};

class Stack final : public storage::ArrayStorage {
 public:
  // Fails (releasing every input), in this order: InvalidShapeOperation "cannot stack zero
  // arrays"; input by input, the shape then the dtype, as Concatenate words them; "dim out of
  // bounds: dim {} >= array ndim {}" for dim above the inputs' rank; TooManyDimensions for inputs
  // of rank 8; then the element bytes (`shape_overflow_fail`).
  static Result<Stack> make(std::vector<array::Array> arrays, std::size_t dim);

  // Checks the region's rank and ranges, then the destination.
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
  const Dtype& dtype() const override { return inputs_.front().dtype(); }
  storage::ArraySpec spec() const override {
    return storage::ArraySpec(inputs_.front().storage().spec().shared_ref(), spec_, 0);
  }
  storage::ArrayStorageInfo info() const override;

  std::span<const array::Array> inputs() const { return inputs_; }
  std::size_t dim() const { return dim_; }

 private:
  Stack(std::vector<array::Array> inputs, std::size_t dim, DimDyn shape, storage::ArraySpecDynamic spec)
      : inputs_(std::move(inputs)), shape_(shape), spec_(std::move(spec)), dim_(static_cast<std::uint8_t>(dim)) {}
  // The input reads of a non-empty region of the right rank, which both the read and its plan
  // take: `f(input k, the inputs' region, where it lands along the new dim from the region's
  // start)` for each position of the region along the new dim, in order; stops at the first
  // failure.
  template <class F>
  Status for_each_part(std::span<const IndexRange> region, F&& f) const;

  std::vector<array::Array> inputs_;
  DimDyn shape_;
  storage::ArraySpecDynamic spec_;
  std::uint8_t dim_;
};

}  // namespace kol::ops::shape
