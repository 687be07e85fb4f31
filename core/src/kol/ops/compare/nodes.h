// The named comparison and extremum nodes: each an `Op2` over two typed views of one element type
// with its kernel, under the name its storage tree prints. `Greater` and `GreaterEqual` hold the
// less-than kernels over their operands stored exchanged (so their loops are those of `Less` and
// `LessEqual`). Included only by the translation units that instantiate the nodes and their builder
// tables (one per kernel, so the build parallelises).
#pragma once

#include "kol/element_type.h"
#include "kol/ops/compare/compare.h"
#include "kol/ops/compare/kernels.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::compare {

template <ElementType T> using Equal = Op2<IntoTypeOf<T>, IntoTypeOf<T>, EqualKernel, "Equal">;
template <ElementType T> using NotEqual = Op2<IntoTypeOf<T>, IntoTypeOf<T>, NotEqualKernel, "NotEqual">;
template <ElementType T> using Less = Op2<IntoTypeOf<T>, IntoTypeOf<T>, LessKernel, "Less">;
template <ElementType T> using LessEqual = Op2<IntoTypeOf<T>, IntoTypeOf<T>, LessEqualKernel, "LessEqual">;
template <ElementType T> using Greater = Op2<IntoTypeOf<T>, IntoTypeOf<T>, LessKernel, "Greater">;
template <ElementType T> using GreaterEqual = Op2<IntoTypeOf<T>, IntoTypeOf<T>, LessEqualKernel, "GreaterEqual">;
template <ElementType T> using Maximum = Op2<IntoTypeOf<T>, IntoTypeOf<T>, MaximumKernel, "Maximum">;
template <ElementType T> using Minimum = Op2<IntoTypeOf<T>, IntoTypeOf<T>, MinimumKernel, "Minimum">;

}  // namespace kol::ops::compare
