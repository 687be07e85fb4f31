// `Where`: the lazy selection node. Element i is element i of `x` where condition byte i is
// nonzero, else element i of `y`. `x` and `y` are of any one dtype (structs included): elements are
// moved as raw bits, never interpreted, so NaN payloads and signed zeros pass unchanged.
//
// Construction checks, in this order, that `x` and `y` have equal dtypes (UnsupportedDtype "x and
// y arrays must have the same dtype, got {} and {}") and that the three shapes are equal
// (InvalidArgument "condition, x, and y arrays must have the same shape, got {}, {}, and {}"; no
// broadcasting here), and combines the three inputs' hints as a two-operand node does.
//
// A read checks the region's rank and the caller's buffer, reads the condition and `y` into
// buffers of their own, reads `x` straight into the output and then overwrites the elements whose
// condition is false with `y`'s. The loop is chosen once per read from the dtype's size and
// alignment and the output's and `y`'s alignment: a typed move of whole words, or a byte copy.
#pragma once

#include <span>

#include "kol/ops/into_type.h"
#include "kol/storage/any.h"

namespace kol::ops::where_op {

class Where final : public storage::ArrayStorage {
 public:
  static Result<Where> make(IntoTypeOf<Bool> cond, storage::ArrayStorageAny x, storage::ArrayStorageAny y);

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;
  std::span<const std::uint64_t> shape() const override { return cond_.shape(); }
  const Dtype& dtype() const override { return x_.dtype(); }
  storage::ArraySpec spec() const override { return storage::ArraySpec(x_.spec().shared_ref(), spec_, 0); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Where", {&cond_, &x_, &y_}); }

 private:
  Where(IntoTypeOf<Bool> cond, storage::ArrayStorageAny x, storage::ArrayStorageAny y, storage::ArraySpecDynamic spec)
      : cond_(std::move(cond)), x_(std::move(x)), y_(std::move(y)), spec_(std::move(spec)) {}

  IntoTypeOf<Bool> cond_;
  storage::ArrayStorageAny x_;
  storage::ArrayStorageAny y_;
  storage::ArraySpecDynamic spec_;
};

}  // namespace kol::ops::where_op
