// The per-element rules of the complex components: `RealKernel` and `ImaginaryKernel`, defined for
// `Complex<F>` (F is f32 or f64), each naming its node (`kName`), and giving one component of type F. The component is moved as it
// is, with no arithmetic: NaN payloads, the signalling state and -0.0 survive.
#pragma once

#include "kol/numeric.h"
#include "kol/ops/elementwise/node_name.h"

namespace kol::ops::complex {

struct RealKernel {
  static constexpr NodeName kName = "Real";
  template <class F>
  [[gnu::always_inline]] F operator()(Complex<F> x) const {
    return x.re;
  }
};

struct ImaginaryKernel {
  static constexpr NodeName kName = "Imaginary";
  template <class F>
  [[gnu::always_inline]] F operator()(Complex<F> x) const {
    return x.im;
  }
};

}  // namespace kol::ops::complex
