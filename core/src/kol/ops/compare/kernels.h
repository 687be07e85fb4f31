// The per-element rules of the comparisons and extrema. Each kernel is a stateless functor whose
// call operator exists exactly for the element types its operation is built for; the tests return
// `Bool` (bytes 0 and 1 only), the extrema the operands' type.
//
// Integers compare in their own signed or unsigned order over the full width. A bool operand is its
// byte's truth value (any nonzero byte is true): the tests order false before true, the maximum is
// `a or b`, the minimum `a and b`. f32 and f64 compare by IEEE 754 with quiet comparisons (a NaN is
// unordered and unequal to everything, -0 equals +0). f16 compares on its bit patterns without
// conversion: a pattern is a NaN when (bits & 0x7fff) > 0x7c00, and the others order as the signed
// magnitudes below, which makes the two zeros equal. Complex values are equal when both parts are.
//
// The extrema return one operand's bits, or the positive canonical quiet NaN of the type (0x7e00,
// 0x7fc00000, 0x7ff8000000000000) when either operand is a NaN. Ties (equal values, +0 against -0)
// give the second operand's bits for f32 and f64 and the first operand's for f16; `std::max` and
// `fmax` follow neither rule, so they are not used.
//
// The tests over 64-bit elements also compute whole contiguous blocks (`block<G>`, block64.h).
#pragma once

#include <math.h>

#include <bit>
#include <cstdint>

#include "kol/numeric.h"
#include "kol/ops/compare/block64.h"
#include "kol/ops/element_class.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/elementwise/node_name.h"

namespace kol::ops::compare {

namespace detail {

// The f16 order on patterns that are not NaNs: the signed magnitude, so that -0 and +0 meet at 0.
[[gnu::always_inline]] inline std::int32_t f16_key(f16 x) {
  const std::int32_t mag = x.bits() & 0x7fff;
  return (x.bits() & 0x8000) != 0 ? -mag : mag;
}
[[gnu::always_inline]] inline bool f16_unordered(f16 a, f16 b) { return a.is_nan() | b.is_nan(); }

template <BinaryFloat T>
[[gnu::always_inline]] inline T canonical_nan() {
  if constexpr (sizeof(T) == 4) {
    return std::bit_cast<float>(std::uint32_t{0x7fc00000});
  } else {
    return std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
  }
}
inline constexpr f16 kF16CanonicalNan = f16::from_bits(0x7e00);

}  // namespace detail

struct EqualKernel : block64::Blocks<block64::Test::Equal> {
  static constexpr NodeName kName = "Equal";
  template <Integer T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool(a == b);
  }
  [[gnu::always_inline]] Bool operator()(Bool a, Bool b) const { return Bool(a.value() == b.value()); }
  template <BinaryFloat T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool(a == b);  // quiet: NaN gives false without a trap
  }
  [[gnu::always_inline]] Bool operator()(f16 a, f16 b) const {
    return Bool(!detail::f16_unordered(a, b) & (detail::f16_key(a) == detail::f16_key(b)));
  }
  template <ComplexFloat T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool((a.re == b.re) & (a.im == b.im));
  }
};

// The negation of `EqualKernel` for every pair.
struct NotEqualKernel : block64::Blocks<block64::Test::NotEqual> {
  static constexpr NodeName kName = "NotEqual";
  template <class T>
    requires Accepts<EqualKernel, T, T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool(!EqualKernel{}(a, b).value());
  }
};

struct LessKernel : block64::Blocks<block64::Test::Less> {
  static constexpr NodeName kName = "Less";
  template <Integer T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool(a < b);
  }
  [[gnu::always_inline]] Bool operator()(Bool a, Bool b) const { return Bool(!a.value() & b.value()); }
  template <BinaryFloat T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool(__builtin_isless(a, b));
  }
  [[gnu::always_inline]] Bool operator()(f16 a, f16 b) const {
    return Bool(!detail::f16_unordered(a, b) & (detail::f16_key(a) < detail::f16_key(b)));
  }
};

struct LessEqualKernel : block64::Blocks<block64::Test::LessEqual> {
  static constexpr NodeName kName = "LessEqual";
  template <Integer T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool(a <= b);
  }
  [[gnu::always_inline]] Bool operator()(Bool a, Bool b) const { return Bool(!a.value() | b.value()); }
  template <BinaryFloat T>
  [[gnu::always_inline]] Bool operator()(T a, T b) const {
    return Bool(__builtin_islessequal(a, b));
  }
  [[gnu::always_inline]] Bool operator()(f16 a, f16 b) const {
    return Bool(!detail::f16_unordered(a, b) & (detail::f16_key(a) <= detail::f16_key(b)));
  }
};

// The greater-than tests: the less-than kernels over their operands exchanged. Each names its own
// row and node; the node runs `Exchanges` (and so shares its loops) on the operands stored
// exchanged.
struct GreaterKernel : LessKernel {
  static constexpr NodeName kName = "Greater";
  using Exchanges = LessKernel;
};
struct GreaterEqualKernel : LessEqualKernel {
  static constexpr NodeName kName = "GreaterEqual";
  using Exchanges = LessEqualKernel;
};

struct MaximumKernel {
  static constexpr NodeName kName = "Maximum";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return b > a ? b : a;
  }
  [[gnu::always_inline]] Bool operator()(Bool a, Bool b) const { return Bool(a.value() | b.value()); }
  template <BinaryFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    if (__builtin_isunordered(a, b)) return detail::canonical_nan<T>();
    return __builtin_isgreater(a, b) ? a : b;
  }
  [[gnu::always_inline]] f16 operator()(f16 a, f16 b) const {
    if (detail::f16_unordered(a, b)) return detail::kF16CanonicalNan;
    return detail::f16_key(b) > detail::f16_key(a) ? b : a;
  }
};

struct MinimumKernel {
  static constexpr NodeName kName = "Minimum";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return b < a ? b : a;
  }
  [[gnu::always_inline]] Bool operator()(Bool a, Bool b) const { return Bool(a.value() & b.value()); }
  template <BinaryFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    if (__builtin_isunordered(a, b)) return detail::canonical_nan<T>();
    return __builtin_isless(a, b) ? a : b;
  }
  [[gnu::always_inline]] f16 operator()(f16 a, f16 b) const {
    if (detail::f16_unordered(a, b)) return detail::kF16CanonicalNan;
    return detail::f16_key(b) < detail::f16_key(a) ? b : a;
  }
};

}  // namespace kol::ops::compare
