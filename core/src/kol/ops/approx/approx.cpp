// The tolerance-test nodes, and with them their loops.
#include "kol/ops/approx/approx.h"

#include <utility>
#include <variant>

#include "kol/element_type.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op2.h"
#include "kol/util/assert.h"

namespace kol::ops::approx {

namespace {

template <class T>
using ApproxEq = Op2<IntoTypeOf<T>, IntoTypeOf<T>, ApproxEqKernel<T>, "ApproxEq">;

// The caller picks the row by the operands' kind, and `any` must hold the kernel of that same
// kind; a mismatch trips the assert, as tolerances are not converted here.
template <class T>
Result<storage::ArrayStorageAny> build_approx_eq(storage::ArrayStorageAny a, storage::ArrayStorageAny b,
                                                 const AnyApproxEqKernel& any) {
  const auto* kernel = std::get_if<ApproxEqKernel<T>>(&any);
  KOL_ASSERT(kernel != nullptr, "tolerances of another element type");
  return make_node2_with<ApproxEq<T>>(std::move(a), std::move(b), *kernel);
}

}  // namespace

// The explicit return type gives both branches one type, which the table's array deduction needs.
constinit const ApproxEqRow kApproxEqRow = make_kind_table([](auto ty) -> ApproxEqBuilder {
  using T = typename decltype(ty)::type;
  // The primary `ApproxEqKernel` has no call operator, so other kinds get null and
  // `build_approx_eq` is not instantiated for them.
  if constexpr (Accepts<ApproxEqKernel<T>, T, T>) {
    return &build_approx_eq<T>;
  } else {
    return nullptr;
  }
});

}  // namespace kol::ops::approx
