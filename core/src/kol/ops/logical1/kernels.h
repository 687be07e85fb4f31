// The per-element rules of the float classification tests: `IsNanKernel`, `IsFiniteKernel` and
// `IsInfiniteKernel` (each naming its node, `kName`), defined for f16, f32 and f64 exactly (any other argument type selects the
// deleted template, so no implicit conversion serves it) with bool results (a byte 1 or 0). The
// rules read the IEEE bits and ignore the sign: every NaN (quiet or signalling, any payload) is a
// NaN and neither finite nor infinite, so exactly one test holds for any element. f16 is tested on
// its raw bits, never widened; the f32 NaN test is a self-comparison, every other test an integer
// test of the bits.
#pragma once

#include <bit>
#include <cstdint>

#include "kol/numeric.h"
#include "kol/ops/elementwise/node_name.h"

namespace kol::ops::logical1 {

namespace detail {
// The two 32-bit words of an f64: the sign, the exponent field and the top of the mantissa in
// `hi`. The f64 tests are written on the words because the compiler vectorises 32-bit lanes and
// not 64-bit ones (no 64-bit vector comparison in the baseline instruction set); the results are
// those of the 64-bit bit tests.
[[gnu::always_inline]] inline std::uint32_t hi(double x) {
  return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x) >> 32);
}
[[gnu::always_inline]] inline std::uint32_t lo(double x) {
  return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x));
}
}  // namespace detail

struct IsNanKernel {
  static constexpr NodeName kName = "IsNan";
  template <class T>
  Bool operator()(T) const = delete;
  [[gnu::always_inline]] Bool operator()(f16 x) const { return (x.bits() & 0x7fffu) > 0x7c00u; }
  [[gnu::always_inline]] Bool operator()(float x) const { return x != x; }
  // (b AND 0x7fff...) > 0x7ff0000000000000: the exponent all ones and the mantissa not zero.
  [[gnu::always_inline]] Bool operator()(double x) const {
    return (detail::hi(x) & 0x7fffffffu) + (detail::lo(x) != 0 ? 1u : 0u) > 0x7ff00000u;
  }
};

struct IsFiniteKernel {
  static constexpr NodeName kName = "IsFinite";
  template <class T>
  Bool operator()(T) const = delete;
  [[gnu::always_inline]] Bool operator()(f16 x) const { return (x.bits() & 0x7c00u) != 0x7c00u; }
  [[gnu::always_inline]] Bool operator()(float x) const {
    return static_cast<std::uint32_t>(std::bit_cast<std::uint32_t>(x) << 1) < 0xff000000u;
  }
  [[gnu::always_inline]] Bool operator()(double x) const { return (detail::hi(x) & 0x7ff00000u) != 0x7ff00000u; }
};

struct IsInfiniteKernel {
  static constexpr NodeName kName = "IsInfinite";
  template <class T>
  Bool operator()(T) const = delete;
  [[gnu::always_inline]] Bool operator()(f16 x) const { return (x.bits() & 0x7fffu) == 0x7c00u; }
  [[gnu::always_inline]] Bool operator()(float x) const {
    return static_cast<std::uint32_t>(std::bit_cast<std::uint32_t>(x) << 1) == 0xff000000u;
  }
  [[gnu::always_inline]] Bool operator()(double x) const {
    return (((detail::hi(x) & 0x7fffffffu) ^ 0x7ff00000u) | detail::lo(x)) == 0;
  }
};

}  // namespace kol::ops::logical1
