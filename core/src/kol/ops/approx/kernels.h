// The per-element rule of the tolerance test, `ApproxEqKernel<T>`, holding the tolerances in the
// element's component type (f16, f32, f64; f32 or f64 for the complex types). close(x, y):
// 1. x == y (IEEE: a NaN is unequal to everything, +0 equals -0, equal infinities are equal): true;
// 2. otherwise an infinity on either side: false;
// 3. otherwise d = |x - y|, m = max(|x|, |y|), and the result is d <= atol or d <= rtol * m.
// A NaN element always fails; a NaN tolerance only fails its own comparison; the test is
// symmetric. f16 forms x - y and rtol * m in f32 and rounds each to f16 once, then compares the
// half values. A complex pair passes when its real parts pass with (rtol, atol_re) and its
// imaginary parts with (rtol, atol_im), each part judged on its own magnitudes. Tolerances are
// taken as given (negative, NaN and infinite ones included).
#pragma once

#include <cmath>
#include <type_traits>

#include "kol/numeric.h"
#include "kol/ops/element_class.h"

namespace kol::ops::approx {

namespace detail {

template <Float T>
[[gnu::always_inline]] inline bool close(T x, T y, T rtol, T atol) {
  if constexpr (std::is_same_v<T, f16>) {
    // Widening to f32 is exact, so f32 comparisons of the widened halves are the half comparisons.
    const float xf = x.to_f32();
    const float yf = y.to_f32();
    if (xf == yf) return true;
    if (std::isinf(xf) || std::isinf(yf)) return false;
    const float d = std::fabs(f16(xf - yf).to_f32());
    const float ax = std::fabs(xf);
    const float ay = std::fabs(yf);
    const float p = f16((ax > ay ? ax : ay) * rtol.to_f32()).to_f32();
    return __builtin_islessequal(d, atol.to_f32()) | __builtin_islessequal(d, p);
  } else {
    if (x == y) return true;
    if (std::isinf(x) || std::isinf(y)) return false;
    const T d = std::fabs(x - y);
    const T ax = std::fabs(x);
    const T ay = std::fabs(y);
    const T p = rtol * (ax > ay ? ax : ay);
    return __builtin_islessequal(d, atol) | __builtin_islessequal(d, p);
  }
}

}  // namespace detail

// No tolerance test over T: no call operator (the other kinds' rows have no builder).
template <class T>
struct ApproxEqKernel {};

template <Float T>
struct ApproxEqKernel<T> {
  T rtol;
  T atol;
  [[gnu::always_inline]] Bool operator()(T x, T y) const { return Bool(detail::close(x, y, rtol, atol)); }
};

template <Float C>
struct ApproxEqKernel<Complex<C>> {
  C atol_re;
  C atol_im;
  C rtol;
  [[gnu::always_inline]] Bool operator()(Complex<C> x, Complex<C> y) const {
    return Bool(detail::close(x.re, y.re, rtol, atol_re) & detail::close(x.im, y.im, rtol, atol_im));
  }
};

}  // namespace kol::ops::approx
