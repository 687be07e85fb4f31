// The arithmetic nodes and rows: the node of a kernel is an `Op2` over the typed views of its
// inputs with the kernel, under the kernel's name (what its storage tree prints), and its row is
// `same_kind_row` of the kernel. Included only by the translation units that instantiate the rows
// (one per kernel, so the build parallelises): `template struct RowOf<K>;`.
#pragma once

#include "kol/element_type.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/binary/kernels.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::binary {

template <class K> struct BinaryNode {
  template <ElementType T> using Of = Op2<IntoTypeOf<T>, IntoTypeOf<T>, K, K::kName>;
};
template <ElementType A, ElementType E> using Pow = Op2<IntoTypeOf<A>, IntoTypeOf<E>, PowKernel, PowKernel::kName>;

template <class K>
constinit const ArithRow<K> RowOf<K>::row = same_kind_row<K, BinaryNode<K>::template Of>();

}  // namespace kol::ops::binary
