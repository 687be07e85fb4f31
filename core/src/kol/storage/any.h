// ArrayStorageAny: the shared, immutable, type-erased handle through which every array is held.
// One allocation holds the storage and its `AnyMeta` (dtype, owned spec and shape, cached when the
// handle is made) behind an atomic reference count; copying a handle allocates nothing. The handle
// implements ArrayStorage itself: shape, dtype and spec come from the meta, read_data, as_compact
// and computed_cell are forwarded. Handles may be copied, released and read from any thread (one
// ReadContext per concurrent read). Only the binding layer makes handles; a handle is never boxed
// into another handle.
//
// Every node of a chain reaches its inputs through handles, so the handle is where recursion over
// a chain is bounded: a read checks the thread's stack before it descends (TooDeep past the
// reserve, stack_guard.h), and the last release of a record destroys it without recursion,
// whatever the depth of the chain it ends.
#pragma once

#include <atomic>
#include <concepts>
#include <type_traits>
#include <utility>

#include "kol/storage/core_trait.h"
#include "kol/stack_guard.h"

namespace kol::storage {

template <class T>
class OperandTyped;

struct AnyMeta {
  Dtype dtype;
  ArraySpecOwned spec;
  DimDyn shape;

  static AnyMeta make(const ArrayStorage& s);
};

class AnyInner {
 public:
  AnyInner();
  virtual ~AnyInner() = default;
  virtual const ArrayStorage& storage() const = 0;
  virtual const AnyMeta& meta() const = 0;

 private:
  friend class ArrayStorageAny;
  // Taken from a process-wide counter when the record is made: every record a storage holds was
  // made before it, so a node's number is above those of all its inputs.
  std::uint64_t seq_;
  mutable std::atomic<std::size_t> count_{1};
  // Link in the releasing thread's list of records awaiting destruction (any.cpp).
  AnyInner* next_dead_ = nullptr;
};

template <class S>
class AnyInnerImpl final : public AnyInner {
 public:
  explicit AnyInnerImpl(S&& s) : storage_(std::move(s)), meta_(AnyMeta::make(storage_)) {}
  const ArrayStorage& storage() const override { return storage_; }
  const AnyMeta& meta() const override { return meta_; }

 private:
  S storage_;
  AnyMeta meta_;
};

class ArrayStorageAny final : public ArrayStorage {
 public:
  template <class S>
    requires std::derived_from<S, ArrayStorage> && (!std::same_as<std::remove_cvref_t<S>, ArrayStorageAny>)
  static ArrayStorageAny make(S storage) {
    return ArrayStorageAny(new AnyInnerImpl<S>(std::move(storage)));
  }

  ArrayStorageAny(const ArrayStorageAny& o) noexcept : inner_(o.inner_) {
    inner_->count_.fetch_add(1, std::memory_order_relaxed);
  }
  ArrayStorageAny(ArrayStorageAny&& o) noexcept : inner_(std::exchange(o.inner_, nullptr)) {}
  ArrayStorageAny& operator=(ArrayStorageAny o) noexcept {
    std::swap(inner_, o.inner_);
    return *this;
  }
  ~ArrayStorageAny() override { release(); }

  // Inlined where a handle's type is known (`read_shared`): a handle adds no frame of its own to
  // the descent through a chain.
  [[gnu::always_inline]] Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                                      StridedBuf* out) const override {
    KOL_TRY(check_stack());
    return inner_->storage().read_data(region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return inner_->meta().shape.extents(); }
  const Dtype& dtype() const override { return inner_->meta().dtype; }
  ArraySpec spec() const override { return inner_->meta().spec.view(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Any", {&inner_->storage()}); }
  const CompactView* as_compact() const override { return inner_->storage().as_compact(); }
  void plan_reads(std::span<const IndexRange> region, ReadPlanner& planner) const override {
    inner_->storage().plan_reads(region, planner);
  }
  std::optional<IndexRange> computed_cell(std::size_t dim, std::uint64_t index) const override {
    return inner_->storage().computed_cell(dim, index);
  }

  const ArrayStorage& storage() const { return inner_->storage(); }
  const AnyMeta& meta() const { return inner_->meta(); }
  // The record's number: above the numbers of every record the held storage holds.
  std::uint64_t seq() const { return inner_->seq_; }
  // The region as a pipeline input of element type T (defined with the engine, in
  // elementwise_pipeline.h): the cached dtype must be T's natural dtype, then the held storage
  // reads the region without destination. Fusion of elementwise stages stops here.
  template <class T>
  Result<OperandTyped<T>> read_as_elementwise_pipeline(std::span<const IndexRange> region, ReadContext& ctx) const;

  // Two handles share one record.
  bool same(const ArrayStorageAny& o) const { return inner_ == o.inner_; }

 private:
  explicit ArrayStorageAny(AnyInner* inner) : inner_(inner) {}
  void release() noexcept {
    // The release that reaches zero synchronises with every earlier release before destroying.
    if (inner_ != nullptr && inner_->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(inner_);
    inner_ = nullptr;
  }
  // Deletes a record whose count reached zero. Records released by that deletion (its inputs)
  // join a thread-local list that the outermost call deletes in turn, so the C stack stays flat.
  static void destroy(AnyInner* inner) noexcept;

  AnyInner* inner_;
};

}  // namespace kol::storage
