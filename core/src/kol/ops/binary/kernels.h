// The per-element rules of the arithmetic operations. Each kernel is a stateless functor whose call
// operator exists exactly for the (first, second) element types the operation is built for; its
// result type, the node's output type, is always the first operand's.
//
// Integers compute in the unsigned type of the same width (at least unsigned int's, so u16 products
// never overflow int): sums, differences, products and powers wrap modulo 2^width, for signed and
// unsigned alike. Division truncates toward zero and is the one rule that fails: a zero divisor,
// and the signed minimum divided by -1, end the read with the internal failures "attempt to divide
// by zero" and "attempt to divide with overflow" (the zero test first). Floats are one IEEE
// operation in their own precision (the build never contracts into fused multiply-add), and a sum
// or product of two NaNs is the first operand's (nan_order.h); half precision computes in single
// precision and rounds once; complex rules are the textbook formulas, unscaled, every product
// rounded. Powers with a float exponent are the C library's `pow`/`powf`;
// with an i32 exponent, repeated squaring in the base's precision with the reciprocal taken last.
#pragma once

#include <math.h>

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kol/numeric.h"
#include "kol/ops/elementwise/element_concepts.h"
#include "kol/ops/elementwise/nan_order.h"
#include "kol/ops/elementwise/node_name.h"

namespace kol::ops::binary {

namespace detail {

[[noreturn, gnu::cold, gnu::noinline]] void divide_by_zero();
[[noreturn, gnu::cold, gnu::noinline]] void divide_with_overflow();

template <Integer T>
[[gnu::always_inline]] inline Wide<T> wide(T x) {
  return static_cast<Wide<T>>(static_cast<std::make_unsigned_t<T>>(x));
}

// Square and multiply modulo 2^width: the base is never squared after the exponent's top bit.
template <Integer T, UnsignedInt E>
[[gnu::always_inline]] inline T int_pow(T base, E e) {
  using W = Wide<T>;
  W acc = 1;
  W x = wide(base);
  while (e != 0) {
    if (e & 1u) {
      acc = static_cast<W>(acc * x);
      if (e == 1) break;
    }
    e = static_cast<E>(e >> 1);
    x = static_cast<W>(x * x);
  }
  return static_cast<T>(acc);
}

// The integer power of a float: |e| as an unsigned 32-bit count, products rounded in T, and the
// reciprocal of the positive power for a negative exponent.
template <BinaryFloat T>
[[gnu::always_inline]] inline T float_powi(T base, std::int32_t e) {
  std::uint32_t m = e < 0 ? 0u - static_cast<std::uint32_t>(e) : static_cast<std::uint32_t>(e);
  T r = (m & 1u) ? base : T(1);
  while ((m >>= 1) != 0) {
    base = base * base;
    if (m & 1u) r = r * base;
  }
  return e < 0 ? T(1) / r : r;
}

// The sums and products of the complex rules: plain, or ordered (nan_order.h).
template <bool kOrdered, BinaryFloat C>
[[gnu::always_inline]] inline C add(C x, C y) {
  if constexpr (kOrdered) return nan_ordered_add(x, y);
  return x + y;
}
template <bool kOrdered, BinaryFloat C>
[[gnu::always_inline]] inline C mul(C x, C y) {
  if constexpr (kOrdered) return nan_ordered_mul(x, y);
  return x * y;
}

// NaN tests of complex parts from their bits, with adds and ors only, so that they neither
// disturb the vectorised formulas nor need compares that feed a reduction: with the sign cleared,
// a part is a NaN when adding the largest fraction carries into the sign bit.
template <BinaryFloat C>
struct PartBits {
  using U = std::conditional_t<sizeof(C) == 4, std::uint32_t, std::uint64_t>;
  static constexpr U kSign = U(1) << (sizeof(C) * 8 - 1);
  static constexpr U kFraction = (U(1) << (std::numeric_limits<C>::digits - 1)) - 1;
  // Nonzero in the sign bit exactly for a NaN.
  static U nan_carry(C x) { return (std::bit_cast<U>(x) & ~kSign) + kFraction; }
};

// Whether a part of x is a NaN. Where none is, the plain formula met no NaN on its way, and the
// ordered one would give the same bits.
template <ComplexFloat T>
[[gnu::always_inline]] inline bool has_nan(T x) {
  using P = PartBits<decltype(T::re)>;
  return ((P::nan_carry(x.re) | P::nan_carry(x.im)) & P::kSign) != 0;
}

// Whether a part of one of the n values at x is a NaN.
template <std::size_t n, ComplexFloat T>
[[gnu::always_inline]] inline bool any_nan(const T* x) {
  using P = PartBits<decltype(T::re)>;
  typename P::U carries = 0;
  for (std::size_t j = 0; j < n; ++j) carries |= P::nan_carry(x[j].re) | P::nan_carry(x[j].im);
  return (carries & P::kSign) != 0;
}

}  // namespace detail

// The complex rule of kernel K (`K::complex<kOrdered>(a, b)`): the plain formula, and the
// ordered one where the plain result holds a NaN, element by element or over contiguous blocks.
template <class K>
struct CheckedComplex {
  template <ComplexFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    const T r = K::template complex<false>(a, b);
    if (detail::has_nan(r)) [[unlikely]] return K::template complex<true>(a, b);
    return r;
  }
  template <std::size_t G, ComplexFloat T>
  [[gnu::always_inline]] void block(const T* a, const T* b, T* __restrict out) const {
    for (std::size_t j = 0; j < G; ++j) out[j] = K::template complex<false>(a[j], b[j]);
    if (detail::any_nan<G>(out)) [[unlikely]] {
      for (std::size_t j = 0; j < G; ++j) out[j] = K::template complex<true>(a[j], b[j]);
    }
  }
};

struct AddKernel {
  static constexpr NodeName kName = "Add";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return static_cast<T>(detail::wide(a) + detail::wide(b));
  }
  template <BinaryFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return nan_ordered_add(a, b);
  }
  [[gnu::always_inline]] f16 operator()(f16 a, f16 b) const {
    return nan_ordered_half(a, b, [](float x, float y) { return x + y; });
  }
  template <ComplexFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return T{nan_ordered_add(a.re, b.re), nan_ordered_add(a.im, b.im)};
  }
};

struct SubKernel {
  static constexpr NodeName kName = "Sub";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return static_cast<T>(detail::wide(a) - detail::wide(b));
  }
  template <BinaryFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return a - b;
  }
  [[gnu::always_inline]] f16 operator()(f16 a, f16 b) const { return f16(a.to_f32() - b.to_f32()); }
  template <ComplexFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return T{a.re - b.re, a.im - b.im};
  }
};

struct MulKernel : CheckedComplex<MulKernel> {
  static constexpr NodeName kName = "Mul";
  using CheckedComplex::operator();
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return static_cast<T>(detail::wide(a) * detail::wide(b));
  }
  template <BinaryFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return nan_ordered_mul(a, b);
  }
  [[gnu::always_inline]] f16 operator()(f16 a, f16 b) const {
    return nan_ordered_half(a, b, [](float x, float y) { return x * y; });
  }
  // The textbook product, every product rounded.
  template <bool kOrdered, ComplexFloat T>
  [[gnu::always_inline]] static T complex(T a, T b) {
    using detail::add, detail::mul;
    return T{mul<kOrdered>(a.re, b.re) - mul<kOrdered>(a.im, b.im),
             add<kOrdered>(mul<kOrdered>(a.re, b.im), mul<kOrdered>(a.im, b.re))};
  }
};

struct DivKernel : CheckedComplex<DivKernel> {
  static constexpr NodeName kName = "Div";
  using CheckedComplex::operator();
  template <UnsignedInt T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    if (b == 0) [[unlikely]] detail::divide_by_zero();
    return static_cast<T>(a / b);
  }
  template <SignedInt T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    if (b == 0) [[unlikely]] detail::divide_by_zero();
    if (a == std::numeric_limits<T>::min() && b == T(-1)) [[unlikely]] detail::divide_with_overflow();
    return static_cast<T>(a / b);
  }
  template <BinaryFloat T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return a / b;
  }
  [[gnu::always_inline]] f16 operator()(f16 a, f16 b) const { return f16(a.to_f32() / b.to_f32()); }
  // The textbook quotient, unscaled, every product rounded.
  template <bool kOrdered, ComplexFloat T>
  [[gnu::always_inline]] static T complex(T a, T b) {
    using detail::add, detail::mul;
    const auto d = add<kOrdered>(b.re * b.re, b.im * b.im);
    const auto re = add<kOrdered>(mul<kOrdered>(a.re, b.re), mul<kOrdered>(a.im, b.im));
    const auto im = mul<kOrdered>(a.im, b.re) - mul<kOrdered>(a.re, b.im);
    return T{re / d, im / d};
  }
};

// (base, exponent): an integer base with an unsigned exponent of the base's width (u8, u16, u32
// for 64-bit bases too); f32 and f64 with an i32 or a same-type exponent.
struct PowKernel {
  static constexpr NodeName kName = "Pow";
  template <Integer T, UnsignedInt E>
    requires(sizeof(T) == 8 ? sizeof(E) == 4 : sizeof(E) == sizeof(T))
  [[gnu::always_inline]] T operator()(T base, E e) const {
    return detail::int_pow(base, e);
  }
  // Exact types only: no exponent converts into a slot of another type.
  template <BinaryFloat T, class E>
    requires(std::same_as<E, T> || std::same_as<E, std::int32_t>)
  [[gnu::always_inline]] T operator()(T a, E e) const {
    if constexpr (std::same_as<E, std::int32_t>) {
      return detail::float_powi(a, e);
    } else if constexpr (std::same_as<T, float>) {
      return ::powf(a, e);
    } else {
      return ::pow(a, e);
    }
  }
};

}  // namespace kol::ops::binary
