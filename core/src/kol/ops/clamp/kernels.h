// The three clamp closures: `ClampMinOnly` (x < min ? min : x), `ClampMaxOnly` (x > max ? max : x)
// and `ClampMinMax` (the lower test first, then the upper one), each holding its bounds as values
// of the element type. The order is that of the comparisons (`LessKernel`): integers in their own
// signedness over the full width, bool as false < true on truth values (results are bytes 0 and
// 1), floats by IEEE 754 with f16 compared on its bit patterns. Both tests are strict, so an
// element equal to a bound keeps its own bits (a zero keeps its sign), a NaN element is written
// unchanged and a NaN bound drops its own test.
#pragma once

#include <type_traits>

#include "kol/numeric.h"
#include "kol/ops/compare/kernels.h"
#include "kol/ops/element_class.h"

namespace kol::ops::clamp {

// The element types the closures are built for.
template <class T>
concept Clampable = Integer<T> || Float<T> || std::same_as<T, Bool>;

namespace detail {

template <Clampable T>
[[gnu::always_inline]] inline bool less(T a, T b) {
  return compare::LessKernel{}(a, b).value();
}

// An element passed through: a bool as its truth value, every other type bit for bit.
template <Clampable T>
[[gnu::always_inline]] inline T kept(T x) {
  if constexpr (std::is_same_v<T, Bool>) {
    return Bool(x.value());
  } else {
    return x;
  }
}

}  // namespace detail

template <Clampable T>
struct ClampMinOnly {
  T min;
  [[gnu::always_inline]] T operator()(T x) const { return detail::less(x, min) ? min : detail::kept(x); }
};

template <Clampable T>
struct ClampMaxOnly {
  T max;
  [[gnu::always_inline]] T operator()(T x) const { return detail::less(max, x) ? max : detail::kept(x); }
};

template <Clampable T>
struct ClampMinMax {
  T min;
  T max;
  [[gnu::always_inline]] T operator()(T x) const {
    return detail::less(x, min) ? min : detail::less(max, x) ? max : detail::kept(x);
  }
};

}  // namespace kol::ops::clamp
