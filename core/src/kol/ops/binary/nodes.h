// The named arithmetic nodes: each an `Op2` over the typed views of its inputs with its kernel,
// under the name its storage tree prints; each operation's row is `same_kind_row` of its
// kernel. Included only by the translation units that instantiate the nodes (one per kernel, so
// the build parallelises).
#pragma once

#include "kol/element_type.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/binary/kernels.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::binary {

template <ElementType T> using Add = Op2<IntoTypeOf<T>, IntoTypeOf<T>, AddKernel, "Add">;
template <ElementType T> using Sub = Op2<IntoTypeOf<T>, IntoTypeOf<T>, SubKernel, "Sub">;
template <ElementType T> using Mul = Op2<IntoTypeOf<T>, IntoTypeOf<T>, MulKernel, "Mul">;
template <ElementType T> using Div = Op2<IntoTypeOf<T>, IntoTypeOf<T>, DivKernel, "Div">;
template <ElementType A, ElementType E> using Pow = Op2<IntoTypeOf<A>, IntoTypeOf<E>, PowKernel, "Pow">;

}  // namespace kol::ops::binary
