// The accumulating fold kernels (sum, product, mean, variance) in the form `fold.h` runs, and the
// per-element rules they share. Integer sums and products widen every element to 64 bits and wrap
// modulo 2^64; half-precision arithmetic is one f32 operation rounded to f16; no operation is fused.
//
// Mean accumulates apart from Sum where Sum's accumulator loses the value: integer and bool means
// sum in 128 bits (exact for every count), f16 means sum in f32; the other types share Sum's folds.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "kol/element_type.h"
#include "kol/numeric.h"
#include "kol/ops/element_class.h"

namespace kol::ops::reduce {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// An integer or bool element as a 64-bit word: sign extension for signed kinds, zero extension
// for unsigned ones, 0 or 1 for bool (any nonzero byte is true).
template <class T>
[[gnu::always_inline]] inline std::uint64_t widen64(T x) {
  if constexpr (std::is_same_v<T, Bool>) {
    return x.value() ? 1u : 0u;
  } else if constexpr (SignedInt<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  } else {
    return static_cast<std::uint64_t>(x);
  }
}

[[gnu::always_inline]] inline f16 add_f16(f16 a, f16 b) { return f16(a.to_f32() + b.to_f32()); }
[[gnu::always_inline]] inline f16 mul_f16(f16 a, f16 b) { return f16(a.to_f32() * b.to_f32()); }

template <class C>
[[gnu::always_inline]] inline C complex_mul(C p, C q) {
  return C{p.re * q.re - p.im * q.im, p.re * q.im + p.im * q.re};
}

// ---- Sum (and the Mean of f32, f64 and the complex types) ----

template <class T>
struct SumFold;

template <class T>
  requires IntegerOrBool<T>
struct SumFold<T> {
  using In = T;
  using State = std::uint64_t;  // i64 and u64 states share the bits
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 16;
  static constexpr bool kSplit = false;
  static constexpr bool kFirstRowCopies = sizeof(T) == 8;
  State start(In x) const { return widen64(x); }
  void scan(State& s, In x) const { s += widen64(x); }
  State merge(State a, State b) const { return a + b; }
};

template <class T>
  requires std::floating_point<T>
struct SumFold<T> {
  using In = T;
  using State = T;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 128 / sizeof(T);
  static constexpr bool kSplit = true;
  static constexpr bool kFirstRowCopies = true;
  State start(In x) const { return x; }
  void scan(State& s, In x) const { s = s + x; }
  State merge(State a, State b) const { return a + b; }
};

template <>
struct SumFold<f16> {
  using In = f16;
  using State = f16;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 64;
  static constexpr bool kSplit = true;
  State start(In x) const { return f16(x.to_f32()); }
  void scan(State& s, In x) const { s = add_f16(s, x); }
  State merge(State a, State b) const { return add_f16(a, b); }
};

template <class T>
  requires ComplexFloat<T>
struct SumFold<T> {
  using In = T;
  using State = T;
  using R = decltype(T::re);
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 128 / sizeof(T);
  static constexpr bool kSplit = true;
  // The identity's imaginary part is +0.0, so an imaginary -0.0 becomes +0.0.
  State start(In x) const { return State{x.re, R(0) + x.im}; }
  void scan(State& s, In x) const { s = State{s.re + x.re, s.im + x.im}; }
  State merge(State a, State b) const { return State{a.re + b.re, a.im + b.im}; }
};

// ---- Mean accumulators of their own ----

// Integer and bool means: exact 128-bit sums (wrapping unsigned arithmetic; a signed sum is read
// back through two's complement). Any lane layout gives the same value.
template <class T>
  requires IntegerOrBool<T>
struct MeanWideFold {
  using In = T;
  using State = u128;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 8;
  static constexpr bool kSplit = false;
  static State widen(In x) {
    if constexpr (SignedInt<T>) {
      return static_cast<u128>(static_cast<i128>(x));
    } else {
      return static_cast<u128>(widen64(x));
    }
  }
  State start(In x) const { return widen(x); }
  void scan(State& s, In x) const { s += widen(x); }
  State merge(State a, State b) const { return a + b; }
};

// f16 means: the elements, exact in f32, summed in f32 as the f32 sum does.
struct MeanF16Fold {
  using In = f16;
  using State = float;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 32;
  static constexpr bool kSplit = true;
  State start(In x) const { return x.to_f32(); }
  void scan(State& s, In x) const { s = s + x.to_f32(); }
  State merge(State a, State b) const { return a + b; }
};

// ---- Product ----

template <class T>
struct ProductFold;

template <class T>
  requires Integer<T>
struct ProductFold<T> {
  using In = T;
  using State = std::uint64_t;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 16;
  static constexpr bool kSplit = false;
  static constexpr bool kFirstRowCopies = sizeof(T) == 8;
  State start(In x) const { return widen64(x); }
  void scan(State& s, In x) const { s *= widen64(x); }
  State merge(State a, State b) const { return a * b; }
};

template <class T>
  requires std::floating_point<T>
struct ProductFold<T> {
  using In = T;
  using State = T;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 128 / sizeof(T);
  static constexpr bool kSplit = false;
  static constexpr bool kFirstRowCopies = true;
  State start(In x) const { return x; }
  void scan(State& s, In x) const { s = s * x; }
  State merge(State a, State b) const { return a * b; }
};

template <>
struct ProductFold<f16> {
  using In = f16;
  using State = f16;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 64;
  static constexpr bool kSplit = false;
  State start(In x) const { return f16(x.to_f32()); }
  void scan(State& s, In x) const { s = mul_f16(s, x); }
  State merge(State a, State b) const { return mul_f16(a, b); }
};

template <class T>
  requires ComplexFloat<T>
struct ProductFold<T> {
  using In = T;
  using State = T;
  using R = decltype(T::re);
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 128 / sizeof(T);
  static constexpr bool kSplit = false;
  // (1.0, +0.0) times x with the multiplications by 1.0 left out.
  State start(In x) const { return State{x.re - R(0) * x.im, x.im + R(0) * x.re}; }
  void scan(State& s, In x) const { s = complex_mul(s, x); }
  State merge(State a, State b) const { return complex_mul(a, b); }
};

// ---- Variance (Welford steps, Chan merges, all in f64) ----

struct VarianceState {
  double mean = 0.0;
  double m2 = 0.0;
  std::uint64_t count = 0;
};
static_assert(sizeof(VarianceState) == 24 && alignof(VarianceState) == 8);

struct ComplexVarianceState {
  double mean_re = 0.0;
  double mean_im = 0.0;
  double m2 = 0.0;
  std::uint64_t count = 0;
};
static_assert(sizeof(ComplexVarianceState) == 32 && alignof(ComplexVarianceState) == 8);

template <class T>
[[gnu::always_inline]] inline double to_f64(T x) {
  if constexpr (std::is_same_v<T, Bool>) {
    return x.value() ? 1.0 : 0.0;
  } else if constexpr (std::is_same_v<T, f16>) {
    return static_cast<double>(x.to_f32());
  } else {
    return static_cast<double>(x);
  }
}

template <class T>
struct VarianceFold {
  using In = T;
  using State = VarianceState;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 8;
  static constexpr bool kSplit = true;
  double ddof = 0.0;  // read only by the finalisation
  static void step(State& s, double x) {
    s.count += 1;
    const double d = x - s.mean;
    const double c = static_cast<double>(s.count);
    const double mean = s.mean + d / c;
    s.m2 = s.m2 + d * (x - mean);
    s.mean = mean;
  }
  State start(In x) const {
    State s;
    step(s, to_f64(x));
    return s;
  }
  void scan(State& s, In x) const { step(s, to_f64(x)); }
  State merge(const State& a, const State& b) const {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    const std::uint64_t n = a.count + b.count;
    const double d = b.mean - a.mean;
    const double nf = static_cast<double>(n);
    const double f = static_cast<double>(b.count) / nf;
    const double w = (static_cast<double>(a.count) * static_cast<double>(b.count)) / nf;
    State r;
    r.mean = a.mean + f * d;
    r.m2 = (a.m2 + b.m2) + w * (d * d);
    r.count = n;
    return r;
  }
};

template <class T>
  requires ComplexFloat<T>
struct VarianceFold<T> {
  using In = T;
  using State = ComplexVarianceState;
  static constexpr std::size_t kLanesStrided = 16, kLanesContiguous = 8;
  static constexpr bool kSplit = true;
  double ddof = 0.0;
  static void step(State& s, double re, double im) {
    s.count += 1;
    const double c = static_cast<double>(s.count);
    const double d_im = im - s.mean_im;
    const double d_re = re - s.mean_re;
    const double mean_im = s.mean_im + d_im / c;
    const double mean_re = s.mean_re + d_re / c;
    const double t = d_im * (im - mean_im) + d_re * (re - mean_re);
    s.m2 = s.m2 + t;
    s.mean_re = mean_re;
    s.mean_im = mean_im;
  }
  State start(In x) const {
    State s;
    step(s, static_cast<double>(x.re), static_cast<double>(x.im));
    return s;
  }
  void scan(State& s, In x) const { step(s, static_cast<double>(x.re), static_cast<double>(x.im)); }
  State merge(const State& a, const State& b) const {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    const std::uint64_t n = a.count + b.count;
    const double d_re = b.mean_re - a.mean_re;
    const double d_im = b.mean_im - a.mean_im;
    const double nf = static_cast<double>(n);
    const double f = static_cast<double>(b.count) / nf;
    const double w = (static_cast<double>(a.count) * static_cast<double>(b.count)) / nf;
    State r;
    r.mean_re = a.mean_re + (d_re * f - d_im * 0.0);
    r.mean_im = a.mean_im + (d_re * 0.0 + d_im * f);
    const double sq = d_re * d_re + d_im * d_im;
    r.m2 = (a.m2 + b.m2) + w * sq;
    r.count = n;
    return r;
  }
};

}  // namespace kol::ops::reduce
