// Heap bytes with an alignment chosen at run time. `RawAlignedBytes` owns one allocation (capacity
// 0 allocates nothing and holds a non-null placeholder equal to the alignment); `AlignedVec` adds a
// length for encoders' scratch, whose bytes are not initialised by `set_len`.
//
// Allocation failure, and any capacity above (PTRDIFF_MAX + 1) - alignment, throws
// `AllocationFailure` with the byte count (MemoryError at the Python boundary): a buffer smaller
// than asked for is never handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "kol/util/assert.h"

namespace kol {

class RuntimeAlign {
 public:
  explicit RuntimeAlign(std::size_t bytes) : v_(bytes) {
    KOL_ASSERT(bytes != 0 && (bytes & (bytes - 1)) == 0, "alignment ({}) is not a power of two.", bytes);
  }
  std::size_t get() const { return v_; }
  friend bool operator==(RuntimeAlign, RuntimeAlign) = default;

 private:
  std::size_t v_;
};

class RawAlignedBytes {
 public:
  explicit RawAlignedBytes(RuntimeAlign align) : ptr_(placeholder(align)), align_(align) {}
  // Allocates exactly `capacity` bytes (nothing for 0).
  RawAlignedBytes(std::size_t capacity, RuntimeAlign align);
  RawAlignedBytes(RawAlignedBytes&& o) noexcept
      : ptr_(std::exchange(o.ptr_, placeholder(o.align_))), cap_(std::exchange(o.cap_, 0)), align_(o.align_) {}
  RawAlignedBytes& operator=(RawAlignedBytes&& o) noexcept {
    if (this != &o) {
      release();
      ptr_ = std::exchange(o.ptr_, placeholder(o.align_));
      cap_ = std::exchange(o.cap_, 0);
      align_ = o.align_;
    }
    return *this;
  }
  RawAlignedBytes(const RawAlignedBytes&) = delete;
  RawAlignedBytes& operator=(const RawAlignedBytes&) = delete;
  ~RawAlignedBytes() { release(); }

  std::byte* data() const { return ptr_; }
  std::size_t capacity() const { return cap_; }
  RuntimeAlign alignment() const { return align_; }

  // Room for len + additional bytes, keeping the first len: the new capacity is the largest of the
  // requirement, twice the current capacity and 8.
  void grow_amortized(std::size_t len, std::size_t additional);

  // Largest capacity that may be allocated with this alignment.
  static std::size_t max_capacity(RuntimeAlign align);

 private:
  static std::byte* placeholder(RuntimeAlign align) { return reinterpret_cast<std::byte*>(align.get()); }
  void release() noexcept;

  std::byte* ptr_;
  std::size_t cap_ = 0;
  RuntimeAlign align_;
};

class AlignedVec {
 public:
  explicit AlignedVec(RuntimeAlign align) : raw_(align) {}
  std::size_t size() const { return len_; }
  std::size_t capacity() const { return raw_.capacity(); }
  std::byte* data() { return raw_.data(); }
  const std::byte* data() const { return raw_.data(); }
  std::span<std::byte> span() { return {raw_.data(), len_}; }
  std::span<const std::byte> span() const { return {raw_.data(), len_}; }
  void clear() { len_ = 0; }
  void reserve(std::size_t additional) {
    if (additional > raw_.capacity() - len_) raw_.grow_amortized(len_, additional);
  }
  // The bytes between the old and new length are whatever the buffer held.
  void set_len(std::size_t len) {
    KOL_ASSERT(len <= raw_.capacity(), "set_len {} beyond capacity {}", len, raw_.capacity());
    len_ = len;
  }

 private:
  RawAlignedBytes raw_;
  std::size_t len_ = 0;
};

}  // namespace kol
