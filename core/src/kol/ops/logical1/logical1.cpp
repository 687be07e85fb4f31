// The classification rows, and with them their loops.
#include "kol/ops/logical1/logical1.h"

#include "kol/ops/elementwise/row_def.h"

namespace kol::ops {

template struct RowOf<NamedRows1, logical1::IsNanKernel>;
template struct RowOf<NamedRows1, logical1::IsFiniteKernel>;
template struct RowOf<NamedRows1, logical1::IsInfiniteKernel>;

}  // namespace kol::ops
