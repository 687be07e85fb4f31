// The bitwise nodes and rows: the node of a kernel is an `Op1` (an `Op2` over the value's type and
// the amount's, `K::Amount` where the kernel names one) over the typed views of its inputs with
// the kernel, under the kernel's name (what its storage tree prints); its row is `kind_row` or
// `same_kind_row` of the kernel, a rotation's `amount_row`. Included only by the translation units
// that instantiate the rows (one per kernel group, so the build parallelises):
// `template struct RowOf<BitwiseRows, K>;`.
#pragma once

#include "kol/element_type.h"
#include "kol/ops/bitwise/bitwise.h"
#include "kol/ops/bitwise/kernels.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/elementwise/row_def.h"
#include "kol/ops/elementwise/op1.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::bitwise {

template <class K> struct AmountNode {
  template <ElementType T> using Of = Op2<IntoTypeOf<T>, IntoTypeOf<typename K::Amount>, K, K::kName>;
};

// The row of a kernel whose amount has its own type: indexed by the value's kind.
template <class K>
constexpr BitwiseRows::Row<K> amount_row() {
  return {make_kind_table([](auto ty) -> NodeBuilder2 {
    using T = typename decltype(ty)::type;
    if constexpr (Accepts<K, T, typename K::Amount>) {
      return &make_node2<typename AmountNode<K>::template Of<T>>;
    } else {
      return nullptr;
    }
  })};
}

template <class K>
constexpr BitwiseRows::Row<K> BitwiseRows::make() {
  if constexpr (kUnary<K>) {
    return kind_row<K, NamedNode1<K>::template Of>();
  } else if constexpr (requires { typename K::Amount; }) {
    return amount_row<K>();
  } else {
    return same_kind_row<K, NamedNode2<K>::template Of>();
  }
}

}  // namespace kol::ops::bitwise
