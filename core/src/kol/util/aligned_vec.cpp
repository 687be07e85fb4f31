#include "kol/util/aligned_vec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace kol {

namespace {

std::byte* allocate(std::size_t bytes, RuntimeAlign align) {
  if (bytes > RawAlignedBytes::max_capacity(align)) throw std::bad_alloc();
  return static_cast<std::byte*>(::operator new(bytes, std::align_val_t{align.get()}));
}

}  // namespace

std::size_t RawAlignedBytes::max_capacity(RuntimeAlign align) {
  constexpr auto kLimit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) + 1;
  return kLimit - align.get();
}

RawAlignedBytes::RawAlignedBytes(std::size_t capacity, RuntimeAlign align) : ptr_(placeholder(align)), align_(align) {
  if (capacity != 0) {
    ptr_ = allocate(capacity, align);
    cap_ = capacity;
  }
}

void RawAlignedBytes::release() noexcept {
  if (cap_ != 0) ::operator delete(ptr_, cap_, std::align_val_t{align_.get()});
  ptr_ = placeholder(align_);
  cap_ = 0;
}

void RawAlignedBytes::grow_amortized(std::size_t len, std::size_t additional) {
  KOL_ASSERT(len <= cap_, "grow_amortized: length {} beyond capacity {}", len, cap_);
  std::size_t required;
  if (__builtin_add_overflow(len, additional, &required)) throw std::bad_alloc();
  std::size_t doubled;
  if (__builtin_mul_overflow(cap_, std::size_t{2}, &doubled)) doubled = std::numeric_limits<std::size_t>::max();
  const std::size_t new_cap = std::max({required, doubled, std::size_t{8}});
  std::byte* fresh = allocate(new_cap, align_);
  if (len != 0) std::memcpy(fresh, ptr_, len);
  release();
  ptr_ = fresh;
  cap_ = new_cap;
}

}  // namespace kol
