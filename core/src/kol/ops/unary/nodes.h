// The unary rows: the node of a kernel is its `NamedNode1` (an `Op1` over the typed view of its
// input, under the kernel's name, what its storage tree prints), and its row is `kind_row` of the
// kernel. Included only by the translation units that instantiate the rows (one per kernel
// group, so the build parallelises): `template struct RowOf<K>;`.
#pragma once

#include "kol/element_type.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op1.h"
#include "kol/ops/unary/kernels.h"
#include "kol/ops/unary/unary.h"

namespace kol::ops::unary {

template <class K>
constinit const UnaryRow<K> RowOf<K>::row = kind_row<K, NamedNode1<K>::template Of>();

}  // namespace kol::ops::unary
