// The classification rows, and with them their loops.
#include "kol/ops/logical1/logical1.h"

#include "kol/ops/elementwise/make_node.h"

namespace kol::ops::logical1 {

template <class K>
constinit const Logical1Row<K> RowOf<K>::row = kind_row<K, NamedNode1<K>::template Of>();

template struct RowOf<IsNanKernel>;
template struct RowOf<IsFiniteKernel>;
template struct RowOf<IsInfiniteKernel>;

}  // namespace kol::ops::logical1
