// The value rules of every cast: `convert<D>(x)` gives the element of type D that a cast of the
// element x produces. Casts of arrays run these through the cast loops; casts of Python scalars use
// the same functions, so both agree bit for bit. Rules, by target:
// - bool: the truth value (zero, +0.0 and -0.0 are false; NaN and every other value true; a
//   complex value is true when either part is); a bool source is its byte's truth value.
// - integers from integers and bool: the low bits of the two's complement value (sign extension
//   for signed sources, zero extension for unsigned ones; bool gives 0 or 1).
// - integers from floats: truncation toward zero, saturation at the target's limits (infinities
//   included), NaN gives 0. f16 is first widened exactly to f32. The range is tested before the
//   conversion, which therefore never sees a value outside the target.
// - f32 and f64: the nearest value, ties to even, rounded once from the exact source value (a
//   64-bit integer is never rounded through f64 on its way to f32); widenings are exact; a NaN keeps
//   its sign and top payload bits and becomes quiet.
// - f16: the value converted to f32 by the f32 rule, then rounded to f16 (so f64 rounds twice).
// - complex: the real part by the rule of the component type, imaginary part +0.0; between the
//   complex kinds each part on its own.
// Complex sources convert only to complex kinds and bool (other pairs are refused before a cast
// exists). Everything runs in the default floating-point environment.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "kol/element_type.h"
#include "kol/ops/element_class.h"

namespace kol::ops::cast {

// Which pairs have a cast: the class rule of element_class.h (every non-complex kind to every kind,
// and complex kinds to the complex kinds and bool).
template <class S, class D>
inline constexpr bool kCastSupported = cast_supported(rank_of<S>(), rank_of<D>());

namespace detail {

// A float value (f32 or f64) truncated toward zero and saturated into integer type D, NaN to 0.
// Written branch-free so that loops vectorise: NaN to 0, clamp into the range that converts,
// convert, then saturate the top (whose integer maximum F may not hold).
template <class D, class F>
[[gnu::always_inline]] inline D float_to_int(F x) {
  static_assert(BinaryFloat<F> && Integer<D>);
  using L = std::numeric_limits<D>;
  if constexpr (sizeof(D) < 4) {
    // Through the saturating 32-bit conversion, then the target's bounds: the same results, and
    // the narrowing vectorises as a clamp and a pack.
    const std::int32_t w = float_to_int<std::int32_t>(x);
    constexpr std::int32_t lo = L::min(), hi = L::max();
    return static_cast<D>(w < lo ? lo : w > hi ? hi : w);
  } else {
    constexpr int kBits = L::digits;  // 31, 63 signed; 32, 64 unsigned
    // Exact in F: the first value past the top (2^bits) and the lowest value that converts.
    constexpr F kTopExclusive = F(1ull << (kBits - 1)) * F(2);
    constexpr F kLowest = SignedInt<D> ? -kTopExclusive : F(0);
    // The largest F below kTopExclusive: D's maximum itself when F holds it.
    constexpr F kTop = kBits <= std::numeric_limits<F>::digits
                           ? F(L::max())
                           : kTopExclusive * (F(1) - std::numeric_limits<F>::epsilon() / F(2));
    F y = x == x ? x : F(0);
    y = y < kLowest ? kLowest : y;
    y = y > kTop ? kTop : y;
    D r;
    if constexpr (std::is_same_v<D, std::uint32_t> && std::is_same_v<F, float>) {
      // No unsigned conversion vectorises here: values from 2^31 on go through the signed one,
      // shifted down by 2^31 (exact: such floats are multiples of 256).
      constexpr float kHalf = 2147483648.0f;
      const bool high = y >= kHalf;
      r = static_cast<std::uint32_t>(static_cast<std::int32_t>(high ? y - kHalf : y)) + (high ? 0x80000000u : 0u);
    } else {
      r = static_cast<D>(y);
    }
    return x >= kTopExclusive ? L::max() : r;
  }
}

}  // namespace detail

// The f32 value of a real or integer source, by the f32 rule (also the first step to f16).
template <class S>
[[gnu::always_inline]] inline float to_f32(S x) {
  if constexpr (std::is_same_v<S, Bool>) return x.value() ? 1.0f : 0.0f;
  else if constexpr (std::is_same_v<S, f16>) return x.to_f32();
  else return static_cast<float>(x);
}

template <class D, class S>
  requires(kCastSupported<S, D>)
[[gnu::always_inline]] inline D convert(S x) {
  if constexpr (std::is_same_v<D, S> && !std::is_same_v<S, Bool>) {
    return x;
  } else if constexpr (std::is_same_v<D, Bool>) {
    if constexpr (std::is_same_v<S, Bool>) return Bool(x.value());
    else if constexpr (std::is_same_v<S, f16>) return Bool((x.bits() & 0x7fffu) != 0);
    else if constexpr (ComplexFloat<S>) return Bool(x.re != 0 || x.im != 0);
    else return Bool(x != 0);
  } else if constexpr (ComplexFloat<D>) {
    using C = decltype(D::re);
    if constexpr (ComplexFloat<S>) return D{static_cast<C>(x.re), static_cast<C>(x.im)};
    else return D{convert<C>(x), C(0)};
  } else if constexpr (std::is_same_v<D, f16>) {
    return f16(to_f32(x));
  } else if constexpr (std::is_same_v<D, float>) {
    return to_f32(x);
  } else if constexpr (std::is_same_v<D, double>) {
    if constexpr (std::is_same_v<S, Bool>) return x.value() ? 1.0 : 0.0;
    else if constexpr (std::is_same_v<S, f16>) return static_cast<double>(x.to_f32());
    else return static_cast<double>(x);
  } else {
    static_assert(Integer<D>);
    if constexpr (std::is_same_v<S, Bool>) return static_cast<D>(x.value() ? 1 : 0);
    else if constexpr (Integer<S>) return static_cast<D>(x);  // modular since C++20
    else if constexpr (std::is_same_v<S, f16>) return detail::float_to_int<D>(x.to_f32());
    else return detail::float_to_int<D>(x);
  }
}

}  // namespace kol::ops::cast
