// The component rows, and with them their loops.
#include "kol/ops/complex/complex.h"

#include "kol/ops/elementwise/make_node.h"

namespace kol::ops::complex {

template <class K>
constinit const ComplexRow<K> RowOf<K>::row = kind_row<K, NamedNode1<K>::template Of>();

template struct RowOf<RealKernel>;
template struct RowOf<ImaginaryKernel>;

}  // namespace kol::ops::complex
