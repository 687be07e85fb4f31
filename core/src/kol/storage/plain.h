// Plain: the leaf storage over someone else's strided memory (a NumPy array's buffer), read
// without copying. A read without a destination returns a read-only view straight into that
// memory; a read with one is a single strided n-d copy. The storage keeps the memory alive through
// a `PlainOwnerRef` for its whole life and releases it when it is destroyed. Its spec carries
// SPEC_FLAG_DIRECT, cost 1.0 and the layout order implied by the strides.
//
// Owner contract. The core knows nothing of what owns the memory: the binding layer supplies a
// `PlainOwner` whose `release` gives it up. The last reference to a storage can drop on any
// thread, while the interpreter lock is not held (during a read or a compaction that detached),
// so `release` runs on whatever thread drops the last `PlainOwnerRef`, at any time, with or without
// the interpreter lock. The binding layer's owner must therefore either defer the Python decref
// until a thread holds the lock or take the lock safely itself; `release` must not throw, must not
// call back into the storage, and is called exactly once. After it returns the core never touches
// the owner again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kol/storage/core_trait.h"
#include "kol/storage/elementwise_pipeline.h"

namespace kol {
struct CacheSizes;
}

namespace kol::storage {

// What keeps a Plain's memory alive. `release` is the owner's end: it gives up the memory and
// disposes of the owner object itself (for instance `delete this`). See the contract above.
class PlainOwner {
 public:
  virtual void release() noexcept = 0;

 protected:
  ~PlainOwner() = default;
};

// A shared reference to a PlainOwner; the copy that drops the count to zero calls `release`, on
// its own thread. The count is atomic, so references may be copied and dropped on any thread. A
// null reference stands for memory that outlives every storage over it (static or test data).
class PlainOwnerRef {
 public:
  PlainOwnerRef() = default;
  // Takes the caller's one reference to `owner` (non-null). Should allocating the count fail,
  // `owner` is released before the exception leaves.
  static PlainOwnerRef adopt(PlainOwner* owner);

  explicit operator bool() const { return p_ != nullptr; }
  PlainOwner* get() const { return p_.get(); }
  // Drops this reference now.
  void reset() { p_.reset(); }

 private:
  std::shared_ptr<PlainOwner> p_;
};

class Plain final : public ArrayStorage {
 public:
  // A storage over `data` (the element at index 0) with one byte stride per dim of `shape`; the
  // strides are never negative (the caller refuses negative strides; a negative one is a broken
  // precondition). Every element addressed by shape and strides lies in memory that `owner` keeps
  // alive. Fails, releasing `owner`, when the shape has more than 8 dims, when the number of
  // strides differs from the number of dims ("Strides length {} does not match number of
  // dimensions {}", InvalidArgument) or with the errors of tuning `params`. Unless the caller pins
  // dims, no block dim is pinned and tuning derives the whole block shape from the shape.
  // The first form tunes against the process-wide cache sizes.
  static Result<Plain> make(PlainOwnerRef owner, const std::byte* data, std::span<const std::uint64_t> shape,
                            std::span<const std::ptrdiff_t> strides, Dtype dtype, ArrayParams params);
  static Result<Plain> make(PlainOwnerRef owner, const std::byte* data, std::span<const std::uint64_t> shape,
                            std::span<const std::ptrdiff_t> strides, Dtype dtype, ArrayParams params,
                            const CacheSizes& caches);

  // Without `out`: a ReadOnly view of the region in the owner's memory, with the storage's
  // strides, valid as long as this storage; a region with a zero extent is an empty view at
  // `data()`. With `out`: the region is copied into it. The read context is not used.
  Result<StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
  const Dtype& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return spec_.view(); }
  ArrayStorageInfo info() const override { return ArrayStorageInfo("Plain"); }
  // A leaf: reads no input.
  void plan_reads(std::span<const IndexRange>, ReadPlanner&) const override {}

  // The region as a pipeline input of T: the dtype must be T's natural dtype (else
  // UnsupportedDtype), then the zero-copy read above becomes the operand.
  template <ElementType T>
  Result<OperandTyped<T>> read_as_elementwise_pipeline(std::span<const IndexRange> region, ReadContext& ctx) const {
    return read_storage_as_elementwise_pipeline<T>(*this, region, ctx);
  }

  const std::byte* data() const { return data_; }
  const Strides& strides() const { return strides_; }
  const PlainOwnerRef& owner() const { return owner_; }

 private:
  Plain(Dtype dtype, ArraySpecOwned spec, DimDyn shape, PlainOwnerRef owner, const std::byte* data,
        const Strides& strides)
      : dtype_(std::move(dtype)),
        spec_(std::move(spec)),
        shape_(shape),
        owner_(std::move(owner)),
        data_(data),
        strides_(strides) {}

  Dtype dtype_;
  ArraySpecOwned spec_;
  DimDyn shape_;
  PlainOwnerRef owner_;
  const std::byte* data_;
  Strides strides_;
};

// The memory order implied by byte strides: dims of extent >= 2 with stride 0 first (ascending),
// then those with a nonzero stride by decreasing stride (ties by ascending dim), and each dim of
// extent 0 or 1 inserted before the first larger dim number. `shape` and `strides` have one entry
// per dim, at most NDIM_MAX.
DimOrder layout_order_from_strides(std::span<const std::uint64_t> shape, std::span<const std::size_t> strides);

}  // namespace kol::storage
