// The comparison and extremum nodes and rows: the node of a kernel is an `Op2` over two typed views
// of one element type with the kernel, under the kernel's name (what its storage tree prints), and
// its row is `same_kind_row` of the kernel. The greater-than kernels name a less-than kernel they
// exchange: their nodes hold that kernel over the operands stored exchanged (so their loops are
// those of `Less` and `LessEqual`). Included only by the translation units that instantiate the
// rows (one per kernel, so the build parallelises): `template struct RowOf<CompareRows, K>;`.
#pragma once

#include "kol/element_type.h"
#include "kol/ops/compare/compare.h"
#include "kol/ops/compare/kernels.h"
#include "kol/ops/elementwise/row_def.h"
#include "kol/ops/elementwise/op2.h"

namespace kol::ops::compare {

// The kernel a node of `K` runs, and whether it stores its operands exchanged.
template <class K> struct Runs {
  using Kernel = K;
  static constexpr bool kExchanged = false;
};
template <class K>
  requires requires { typename K::Exchanges; }
struct Runs<K> {
  using Kernel = typename K::Exchanges;
  static constexpr bool kExchanged = true;
};

template <class K> struct CompareNode {
  template <ElementType T> using Of = Op2<IntoTypeOf<T>, IntoTypeOf<T>, typename Runs<K>::Kernel, K::kName>;
};

template <class K>
constexpr CompareRows::Row<K> CompareRows::make() {
  return same_kind_row<K, CompareNode<K>::template Of, Runs<K>::kExchanged>();
}

}  // namespace kol::ops::compare
