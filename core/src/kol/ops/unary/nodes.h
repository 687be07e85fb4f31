// The named unary nodes: each an `Op1` over the typed view of its input with its kernel, under the
// name its storage tree prints; each operation's row is `kind_row` of its kernel.
// Included only by the translation units that instantiate the nodes (one per kernel group, so the
// build parallelises).
#pragma once

#include "kol/element_type.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op1.h"
#include "kol/ops/unary/kernels.h"
#include "kol/ops/unary/unary.h"

namespace kol::ops::unary {

template <ElementType T> using Abs = Op1<IntoTypeOf<T>, AbsKernel, "Abs">;
template <ElementType T> using Neg = Op1<IntoTypeOf<T>, NegKernel, "Neg">;
template <ElementType T> using Sign = Op1<IntoTypeOf<T>, SignKernel, "Sign">;
template <ElementType T> using Square = Op1<IntoTypeOf<T>, SquareKernel, "Square">;
template <ElementType T> using Sqrt = Op1<IntoTypeOf<T>, SqrtKernel, "Sqrt">;
template <ElementType T> using Exp = Op1<IntoTypeOf<T>, ExpKernel, "Exp">;
template <ElementType T> using Ln = Op1<IntoTypeOf<T>, LnKernel, "Ln">;
template <ElementType T> using Sin = Op1<IntoTypeOf<T>, SinKernel, "Sin">;
template <ElementType T> using Cos = Op1<IntoTypeOf<T>, CosKernel, "Cos">;
template <ElementType T> using Tan = Op1<IntoTypeOf<T>, TanKernel, "Tan">;
template <ElementType T> using Asin = Op1<IntoTypeOf<T>, AsinKernel, "Asin">;
template <ElementType T> using Acos = Op1<IntoTypeOf<T>, AcosKernel, "Acos">;
template <ElementType T> using Atan = Op1<IntoTypeOf<T>, AtanKernel, "Atan">;
template <ElementType T> using Floor = Op1<IntoTypeOf<T>, FloorKernel, "Floor">;
template <ElementType T> using Ceil = Op1<IntoTypeOf<T>, CeilKernel, "Ceil">;
template <ElementType T> using Round = Op1<IntoTypeOf<T>, RoundKernel, "Round">;

}  // namespace kol::ops::unary
