// The arithmetic rows: the node of a kernel is its `NamedNode2` (an `Op2` over the typed views of
// its inputs, under the kernel's name, what its storage tree prints), and its row is
// `same_kind_row` of the kernel (`NamedRows2`); the power's nodes pair a base and an exponent
// type. Included only by the translation units that instantiate the rows (one per kernel, so the
// build parallelises): `template struct RowOf<NamedRows2, K>;`.
#pragma once

#include "kol/element_type.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/binary/kernels.h"
#include "kol/ops/elementwise/row_def.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::binary {

template <ElementType A, ElementType E> using Pow = Op2<IntoTypeOf<A>, IntoTypeOf<E>, PowKernel, PowKernel::kName>;

}  // namespace kol::ops::binary
