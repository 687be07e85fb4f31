// The classification rows, and with them their loops.
#include "kol/ops/logical1/logical1.h"

#include "kol/element_type.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op1.h"

namespace kol::ops::logical1 {

template <class K> struct Logical1Node {
  template <ElementType T> using Of = Op1<IntoTypeOf<T>, K, K::kName>;
};

template <class K>
constinit const Logical1Row<K> RowOf<K>::row = kind_row<K, Logical1Node<K>::template Of>();

template struct RowOf<IsNanKernel>;
template struct RowOf<IsFiniteKernel>;
template struct RowOf<IsInfiniteKernel>;

}  // namespace kol::ops::logical1
