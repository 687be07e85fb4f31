// Overflow-proof integer arithmetic for sizes, counts and offsets derived from shapes, parameters
// or files. Checked forms report overflow; saturating forms clamp to the type's maximum.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace kol {

template <class T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<T>::max();
  return r;
}

// Product of the extents, or nullopt when it does not fit.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> extents) {
  std::uint64_t p = 1;
  for (std::uint64_t e : extents) {
    if (__builtin_mul_overflow(p, e, &p)) return std::nullopt;
  }
  return p;
}

}  // namespace kol
