// The per-element rules of the unary operations. Each kernel is a stateless functor whose call
// operator exists exactly for the element types the operation is built for (the operation has a
// node over T when and only when an operator takes T itself, `Accepts`); its result type is the
// node's output type. The rules are pure and total: no element fails, integers wrap, special
// values are those of IEEE arithmetic and of the C math library.
//
// Half precision computes in single precision and rounds the result back once (never through
// double); only negation and absolute value work on the raw half bits, with results equal to that
// rule. Integer rules compute in the unsigned type of the same width, so wrapping is defined.
// Complex rules are written out in the component precision with every product rounded (the build
// never contracts into fused multiply-add). The C library functions are called once per element;
// the square root is the hardware instruction.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kol/numeric.h"
#include "kol/ops/element_class.h"
#include "kol/ops/elementwise/nan_order.h"
#include "kol/ops/elementwise/node_name.h"

namespace kol::ops::unary {

namespace detail {

using ops::Wide;

template <BinaryFloat T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <BinaryFloat T>
inline constexpr Bits<T> kSignBit = Bits<T>(1) << (sizeof(T) * 8 - 1);

// `f` applied to x widened to single precision, rounded back to half precision once.
template <class F>
[[gnu::always_inline]] inline f16 through_f32(f16 x, F f) {
  return f16(f(x.to_f32()));
}

}  // namespace detail

struct AbsKernel {
  static constexpr NodeName kName = "Abs";
  template <SignedInt T>
  T operator()(T x) const {
    using W = detail::Wide<T>;
    const W u = static_cast<W>(x);
    return static_cast<T>(x < 0 ? W(0) - u : u);
  }
  template <BinaryFloat T>
  T operator()(T x) const {
    return std::bit_cast<T>(std::bit_cast<detail::Bits<T>>(x) & ~detail::kSignBit<T>);
  }
  // Through single precision the sign is cleared and a NaN comes back quiet: the same as clearing
  // bit 15 and setting the quiet bit of a NaN.
  f16 operator()(f16 x) const {
    const auto b = static_cast<std::uint16_t>(x.bits() & 0x7fffu);
    return f16::from_bits(static_cast<std::uint16_t>(b | (b > 0x7c00u ? 0x0200u : 0u)));
  }
  float operator()(Complex<float> x) const { return std::hypot(x.re, x.im); }
  double operator()(Complex<double> x) const { return std::hypot(x.re, x.im); }
};

struct NegKernel {
  static constexpr NodeName kName = "Neg";
  template <SignedInt T>
  T operator()(T x) const {
    using W = detail::Wide<T>;
    return static_cast<T>(W(0) - static_cast<W>(x));
  }
  template <BinaryFloat T>
  T operator()(T x) const {
    return std::bit_cast<T>(std::bit_cast<detail::Bits<T>>(x) ^ detail::kSignBit<T>);
  }
  f16 operator()(f16 x) const { return f16::from_bits(static_cast<std::uint16_t>(x.bits() ^ 0x8000u)); }
  template <ComplexFloat T>
  T operator()(T x) const {
    return T{(*this)(x.re), (*this)(x.im)};
  }
};

struct SignKernel {
  static constexpr NodeName kName = "Sign";
  template <SignedInt T>
  T operator()(T x) const {
    return static_cast<T>((x > 0) - (x < 0));
  }
  template <UnsignedInt T>
  T operator()(T x) const {
    return static_cast<T>(x != 0);
  }
  // Any NaN gives the positive quiet NaN without payload; anything else 1 with x's sign, so the
  // sign of a zero is +-1.
  template <BinaryFloat T>
  T operator()(T x) const {
    return x != x ? std::numeric_limits<T>::quiet_NaN() : std::copysign(T(1), x);
  }
  f16 operator()(f16 x) const { return detail::through_f32(x, *this); }
};

struct SquareKernel {
  static constexpr NodeName kName = "Square";
  template <Integer T>
  T operator()(T x) const {
    using W = detail::Wide<T>;
    const W u = static_cast<W>(static_cast<std::make_unsigned_t<T>>(x));
    return static_cast<T>(u * u);
  }
  template <BinaryFloat T>
  T operator()(T x) const {
    return x * x;
  }
  f16 operator()(f16 x) const { return detail::through_f32(x, *this); }
  template <ComplexFloat T>
  T operator()(T x) const {
    const auto t = x.re * x.im;
    const auto a = x.re * x.re;
    const auto b = x.im * x.im;
    return T{a - b, t + t};
  }
  // A contiguous block of `Complex<float>` with the parts split first, for the compiler to
  // vectorise the products (four lanes; it does not from the interleaved form, and two-lane double
  // vectors lose more to the shuffles than they gain). Kept a loop, not unrolled before the
  // vectoriser sees it. The same operations and roundings per element as above.
  template <std::size_t G>
  void block(const Complex<float>* in, Complex<float>* out) const {
    float re[G], im[G], out_re[G], out_im[G];
    for (std::size_t j = 0; j < G; ++j) re[j] = in[j].re, im[j] = in[j].im;
#pragma GCC unroll 1
    for (std::size_t j = 0; j < G; ++j) {
      const float t = re[j] * im[j];
      const float a = re[j] * re[j];
      const float b = im[j] * im[j];
      out_re[j] = a - b;
      out_im[j] = t + t;
    }
    for (std::size_t j = 0; j < G; ++j) out[j] = Complex<float>{out_re[j], out_im[j]};
  }
};

// The kernels of one C-library function per precision over f16, f32 and f64.
#define KOL_UNARY_FLOAT_KERNEL(Name, label, expr)                                    \
  struct Name {                                                                      \
    static constexpr NodeName kName = label;                                         \
    template <BinaryFloat T>                                                         \
    [[gnu::always_inline]] T operator()(T x) const {                                 \
      return expr;                                                                   \
    }                                                                                \
    f16 operator()(f16 x) const { return detail::through_f32(x, *this); }            \
  };

KOL_UNARY_FLOAT_KERNEL(SqrtKernel, "Sqrt", std::sqrt(x))
KOL_UNARY_FLOAT_KERNEL(ExpKernel, "Exp", std::exp(x))
KOL_UNARY_FLOAT_KERNEL(LnKernel, "Ln", std::log(x))
KOL_UNARY_FLOAT_KERNEL(SinKernel, "Sin", std::sin(x))
KOL_UNARY_FLOAT_KERNEL(CosKernel, "Cos", std::cos(x))
KOL_UNARY_FLOAT_KERNEL(TanKernel, "Tan", std::tan(x))
KOL_UNARY_FLOAT_KERNEL(AsinKernel, "Asin", std::asin(x))
KOL_UNARY_FLOAT_KERNEL(AcosKernel, "Acos", std::acos(x))
KOL_UNARY_FLOAT_KERNEL(AtanKernel, "Atan", std::atan(x))
KOL_UNARY_FLOAT_KERNEL(FloorKernel, "Floor", std::floor(x))
KOL_UNARY_FLOAT_KERNEL(CeilKernel, "Ceil", std::ceil(x))
KOL_UNARY_FLOAT_KERNEL(RoundKernel, "Round", std::round(x))

#undef KOL_UNARY_FLOAT_KERNEL

// The closure of the logarithm with a base: each natural logarithm times 1 / ln(base), in T's own
// precision (for f16: the two half values multiplied in single precision, rounded once). A NaN
// logarithm stays itself beside a NaN factor (a negative or NaN base).
template <Float T>
struct LogFactor {
  T factor;
  T operator()(T l) const {
    if constexpr (std::is_same_v<T, f16>) {
      return nan_ordered_half(l, factor, [](float x, float y) { return x * y; });
    } else {
      return nan_ordered_mul(l, factor);
    }
  }
};

}  // namespace kol::ops::unary
