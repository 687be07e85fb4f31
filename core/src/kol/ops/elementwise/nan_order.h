// Sums and products of two floats whose NaN is fixed. IEEE 754 leaves open which payload the sum
// or product of two NaNs carries; x86 gives its first source register's, and a compiler commutes
// `a + b` as it likes, differently in each loop variant, so the same two elements could give
// different bits by where they sit in a read. These give the first operand's NaN, quieted,
// whenever it is one, as subtraction and division do on every path, and otherwise `a + b`
// (`a * b`), whose only NaN then is b's (quieted) or the platform's default NaN.
#pragma once

#include "kol/ops/element_class.h"

namespace kol::ops {

// With a a NaN, a + a and a * a are a quieted in either operand order.
template <BinaryFloat T>
[[gnu::always_inline]] inline T nan_ordered_add(T a, T b) {
  return a + (a != a ? a : b);
}

template <BinaryFloat T>
[[gnu::always_inline]] inline T nan_ordered_mul(T a, T b) {
  return a * (a != a ? a : b);
}

// `op` of the widened halves, rounded once; a NaN result is the first NaN operand, quieted (the
// bits its widening and narrowing give), else the operation's own NaN. Here, as in the complex
// rules, the plain result is checked and replaced when it is a NaN, since a select on every
// element costs these loops more than the single and double precision ones.
template <class Op>
[[gnu::always_inline]] inline f16 nan_ordered_half(f16 a, f16 b, Op op) {
  const f16 r(op(a.to_f32(), b.to_f32()));
  if (r.is_nan()) [[unlikely]] {
    if (a.is_nan()) return f16::from_bits(a.bits() | 0x0200u);
    if (b.is_nan()) return f16::from_bits(b.bits() | 0x0200u);
  }
  return r;
}

}  // namespace kol::ops
