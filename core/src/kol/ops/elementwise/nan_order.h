// Sums and products of two floats whose NaN is fixed. IEEE 754 leaves open which payload the sum
// or product of two NaNs carries; x86 gives its first source register's, and a compiler commutes
// `a + b` as it likes, differently in each loop variant, so the same two elements could give
// different bits by where they sit in a read. These give the first operand's NaN, quieted,
// whenever it is one, as subtraction and division do on every path, and otherwise `a + b`
// (`a * b`), whose only NaN then is b's (quieted) or the platform's default NaN.
#pragma once

#include "kol/ops/elementwise/element_concepts.h"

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

}  // namespace kol::ops
