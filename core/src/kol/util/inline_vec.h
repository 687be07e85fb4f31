// InlineVec<T, N>: up to N items held inline with a one-byte count. Shapes, block shapes, dtype
// sub-array shapes and filter lists use it so that none of them ever allocates.
//
// Capacity is guaranteed by the callers, never by the vector: exceeding it is a broken invariant
// (an internal failure), because every count that comes from outside is checked first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "kol/util/assert.h"

namespace kol {

template <class T, std::size_t N>
class InlineVec {
  static_assert(N <= 255, "the count is one byte");

 public:
  using value_type = T;

  constexpr InlineVec() = default;
  constexpr InlineVec(std::initializer_list<T> items) { extend(std::span<const T>(items.begin(), items.size())); }
  static constexpr InlineVec from(std::span<const T> items) {
    InlineVec v;
    v.extend(items);
    return v;
  }
  // Items of another integer type (for example 32-bit block extents into a 64-bit shape).
  template <class U>
  static constexpr InlineVec from_converted(std::span<const U> items) {
    InlineVec v;
    KOL_ASSERT(items.size() <= N, "InlineVec capacity {} exceeded by {} items", N, items.size());
    for (const U& u : items) v.items_[v.len_++] = static_cast<T>(u);
    return v;
  }

  static constexpr std::size_t capacity() { return N; }
  constexpr std::size_t size() const { return len_; }
  constexpr bool empty() const { return len_ == 0; }

  constexpr T* data() { return items_; }
  constexpr const T* data() const { return items_; }
  constexpr T* begin() { return items_; }
  constexpr T* end() { return items_ + len_; }
  constexpr const T* begin() const { return items_; }
  constexpr const T* end() const { return items_ + len_; }
  constexpr std::span<T> span() { return {items_, len_}; }
  constexpr std::span<const T> span() const { return {items_, len_}; }
  constexpr operator std::span<const T>() const { return span(); }

  constexpr T& operator[](std::size_t i) {
    KOL_DEBUG_ASSERT(i < len_);
    return items_[i];
  }
  constexpr const T& operator[](std::size_t i) const {
    KOL_DEBUG_ASSERT(i < len_);
    return items_[i];
  }
  constexpr T& back() { return (*this)[len_ - 1]; }
  constexpr const T& back() const { return (*this)[len_ - 1]; }

  constexpr void push_back(const T& item) {
    KOL_ASSERT(len_ < N, "InlineVec capacity {} exceeded", N);
    items_[len_++] = item;
  }
  constexpr void pop_back() {
    KOL_ASSERT(len_ > 0, "pop_back on an empty InlineVec");
    --len_;
  }
  constexpr void extend(std::span<const T> items) {
    KOL_ASSERT(items.size() <= N - len_, "InlineVec capacity {} exceeded by {} more items", N, items.size());
    std::copy(items.begin(), items.end(), items_ + len_);
    len_ = static_cast<std::uint8_t>(len_ + items.size());
  }
  constexpr void insert(std::size_t pos, const T& item) {
    KOL_ASSERT(len_ < N && pos <= len_, "InlineVec insert at {} of {} (capacity {})", pos, len_, N);
    std::copy_backward(items_ + pos, items_ + len_, items_ + len_ + 1);
    items_[pos] = item;
    ++len_;
  }
  constexpr void erase(std::size_t pos) {
    KOL_ASSERT(pos < len_, "InlineVec erase at {} of {}", pos, len_);
    std::copy(items_ + pos + 1, items_ + len_, items_ + pos);
    --len_;
  }
  constexpr void resize(std::size_t len, const T& fill = T{}) {
    KOL_ASSERT(len <= N, "InlineVec capacity {} exceeded by resize to {}", N, len);
    for (std::size_t i = len_; i < len; ++i) items_[i] = fill;
    len_ = static_cast<std::uint8_t>(len);
  }
  constexpr void clear() { len_ = 0; }

  friend constexpr bool operator==(const InlineVec& a, const InlineVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::uint8_t len_ = 0;
  T items_[N] = {};
};

}  // namespace kol
