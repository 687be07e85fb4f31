// The tolerance-test nodes, and with them their loops.
#include "kol/ops/approx/approx.h"

#include <utility>

#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::approx {

template <class T>
using ApproxEq = Op2<IntoTypeOf<T>, IntoTypeOf<T>, ApproxEqKernel<T>, "ApproxEq">;

template <class T>
Result<storage::ArrayStorageAny> make_approx_eq(storage::ArrayStorageAny a, storage::ArrayStorageAny b,
                                                ApproxEqKernel<T> kernel) {
  return make_node2_with<ApproxEq<T>>(std::move(a), std::move(b), std::move(kernel));
}

#define KOL_APPROX_DEFINE(T)                                                                         \
  template Result<storage::ArrayStorageAny> make_approx_eq<T>(storage::ArrayStorageAny, storage::ArrayStorageAny, \
                                                              ApproxEqKernel<T>);
KOL_APPROX_DEFINE(f16)
KOL_APPROX_DEFINE(float)
KOL_APPROX_DEFINE(double)
KOL_APPROX_DEFINE(Complex<float>)
KOL_APPROX_DEFINE(Complex<double>)
#undef KOL_APPROX_DEFINE

}  // namespace kol::ops::approx
