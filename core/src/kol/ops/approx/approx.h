// The tolerance test as the binding layer reaches it: `make_approx_eq<T>` builds the `ApproxEq`
// node (bool elements) over two handles of one shape, in the caller's order, whose dtypes are the
// natural dtype of T (f16, f32, f64, Complex<f32>, Complex<f64>), with the tolerances already
// converted to the component type. The only error is that of unequal shapes; nothing is read.
#pragma once

#include "kol/error.h"
#include "kol/numeric.h"
#include "kol/ops/approx/kernels.h"
#include "kol/storage/any.h"

namespace kol::ops::approx {

template <class T>
Result<storage::ArrayStorageAny> make_approx_eq(storage::ArrayStorageAny a, storage::ArrayStorageAny b,
                                                ApproxEqKernel<T> kernel);

#define KOL_APPROX_EXTERN(T)                                                                                \
  extern template Result<storage::ArrayStorageAny> make_approx_eq<T>(storage::ArrayStorageAny, \
                                                                     storage::ArrayStorageAny, ApproxEqKernel<T>);
KOL_APPROX_EXTERN(f16)
KOL_APPROX_EXTERN(float)
KOL_APPROX_EXTERN(double)
KOL_APPROX_EXTERN(Complex<float>)
KOL_APPROX_EXTERN(Complex<double>)
#undef KOL_APPROX_EXTERN

}  // namespace kol::ops::approx
