// The components of complex arrays: `Real` and `Imaginary`, unary nodes over `Complex<F>` (F is
// f32 or f64) whose elements are one component of each input element, of type F. The component is
// moved as it is, with no arithmetic: NaN payloads, the signalling state and -0.0 survive. The
// result is always computed into a buffer of F, never a strided view of the complex input.
//
// `make_node<Real<F>>` and `make_node<Imaginary<F>>` are the builders, instantiated once, in
// complex.cpp, for f32 and f64.
#pragma once

#include <concepts>

#include "kol/ops/elementwise/make_node.h"

namespace kol::ops::complex {

struct RealKernel {
  template <class F>
  [[gnu::always_inline]] F operator()(Complex<F> x) const {
    return x.re;
  }
};

struct ImaginaryKernel {
  template <class F>
  [[gnu::always_inline]] F operator()(Complex<F> x) const {
    return x.im;
  }
};

template <class F>
concept Component = std::same_as<F, float> || std::same_as<F, double>;

template <Component F>
using Real = Op1<IntoTypeOf<Complex<F>>, RealKernel, "Real">;
template <Component F>
using Imaginary = Op1<IntoTypeOf<Complex<F>>, ImaginaryKernel, "Imaginary">;

}  // namespace kol::ops::complex

// The four builders: X(node template, component type).
#define KOL_COMPLEX_NODES(X) X(Real, float) X(Real, double) X(Imaginary, float) X(Imaginary, double)

#define KOL_X(N, F) \
  extern template ::kol::storage::ArrayStorageAny kol::ops::make_node<kol::ops::complex::N<F>>(::kol::storage::ArrayStorageAny);
KOL_COMPLEX_NODES(KOL_X)
#undef KOL_X
