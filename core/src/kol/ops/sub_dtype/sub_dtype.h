// `SubDtype`: one named field of a struct array, seen as an array of the field's dtype with the
// source's shape. It computes nothing: a read without a destination returns the source's own
// buffer with its start moved to the field (no element is copied, so a field of NumPy memory is
// read in place at the struct's strides, however the field is aligned); a read into a destination
// copies the field's bytes of every element there. The spec is the source's, with no cost added.
//
// `dtype_sub_field` is the one builder: it checks the source's dtype (a struct without a sub-array
// shape), takes the first field of that exact name and refuses a zero-sized field dtype, each
// refusal an UnsupportedDtype error.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kol/storage/any.h"

namespace kol::ops::sub_dtype {

class SubDtype final : public storage::ArrayStorage {
 public:
  // Invariants (held by dtype_sub_field): `source` has a struct dtype without sub-array shape
  // with a field of `dtype` at `offset`, and dtype's item size is not 0.
  SubDtype(Dtype dtype, storage::ArrayStorageAny source, std::uint16_t offset)
      : dtype_(std::move(dtype)), source_(std::move(source)), offset_(offset) {}

  std::uint16_t offset() const { return offset_; }
  const storage::ArrayStorageAny& source() const { return source_; }

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override;
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override;
  std::span<const std::uint64_t> shape() const override { return source_.shape(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override;
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("SubDtype", {&source_}); }

 private:
  Dtype dtype_;
  storage::ArrayStorageAny source_;
  std::uint16_t offset_;
};

// The field `name` (compared byte for byte) of `source`'s elements, boxed. Refusals, all
// UnsupportedDtype: a dtype with a sub-array shape "Can only take sub-field of a struct dtype with
// non-custom shape, but got dtype {}"; a scalar dtype or no such field "dtype {} does not have a
// field named '{}'"; a zero-sized field "arrays of a zero-sized dtype are not supported: {}".
Result<storage::ArrayStorageAny> dtype_sub_field(storage::ArrayStorageAny source, std::string_view name);

}  // namespace kol::ops::sub_dtype
