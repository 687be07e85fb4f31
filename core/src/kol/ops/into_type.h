// IntoType<ArrayStorageAny, Ty<T>>: the typed view of a type-erased handle, the input of every
// operation node. Its constructor proves once that the handle's dtype is exactly T's natural dtype
// (scalar, no sub-array shape, T's kind, natural size and alignment); generic code over T then
// uses the storage without checks of its own. The view holds one reference of the handle and is
// itself a storage: reads, spec and as_compact pass straight through to the handle, the shape is
// the handle's cached one, the dtype the process-wide constant of T, and `info` is "IntoType" with
// the handle as its one child. It holds no data and adds no check to a read; its reads of the
// handle are planned ones (storage/shared/read_memo.h).
#pragma once

#include <span>
#include <utility>

#include "kol/element_type.h"
#include "kol/storage/any.h"
#include "kol/storage/core_trait.h"
#include "kol/storage/elementwise_pipeline.h"
#include "kol/storage/shared_read.h"

namespace kol::ops {

template <class S, class E>
class IntoType;

template <ElementType T>
class IntoType<storage::ArrayStorageAny, Ty<T>> final : public storage::ArrayStorage {
 public:
  using Element = T;

  // Takes over the handle either way; on refusal the reference is released and the error is
  // UnsupportedDtype "expected dtype {T} but got {the handle's dtype}".
  static Result<IntoType> make(storage::ArrayStorageAny source) {
    const Dtype& dtype = source.dtype();
    if (!dtype.is_natural(kind_of<T>)) [[unlikely]] return std::unexpected(fail_check_dtype(dtype, Ty<T>::dtype()));
    return IntoType(std::move(source));
  }

  const storage::ArrayStorageAny& source() const { return source_; }

  // What every node over this view reads its input through: the handle's typed pipeline read.
  Result<storage::OperandTyped<T>> read_as_elementwise_pipeline(std::span<const IndexRange> region,
                                                                ReadContext& ctx) const {
    return source_.template read_as_elementwise_pipeline<T>(region, ctx);
  }

  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    return storage::read_shared(source_, region, ctx, out);
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    planner.ask(source_, region);
  }
  std::span<const std::uint64_t> shape() const override { return source_.shape(); }
  const Dtype& dtype() const override { return Ty<T>::dtype(); }
  storage::ArraySpec spec() const override { return source_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("IntoType", {&source_}); }
  const storage::CompactView* as_compact() const override { return source_.as_compact(); }

 private:
  explicit IntoType(storage::ArrayStorageAny source) : source_(std::move(source)) {}

  storage::ArrayStorageAny source_;
};

template <ElementType T>
using IntoTypeOf = IntoType<storage::ArrayStorageAny, Ty<T>>;

}  // namespace kol::ops
