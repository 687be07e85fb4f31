// The component rows, and with them their loops.
#include "kol/ops/complex/complex.h"

#include "kol/element_type.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op1.h"

namespace kol::ops::complex {

template <class K> struct ComplexNode {
  template <ElementType T> using Of = Op1<IntoTypeOf<T>, K, K::kName>;
};

template <class K>
constinit const ComplexRow<K> RowOf<K>::row = kind_row<K, ComplexNode<K>::template Of>();

template struct RowOf<RealKernel>;
template struct RowOf<ImaginaryKernel>;

}  // namespace kol::ops::complex
