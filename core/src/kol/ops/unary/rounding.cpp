// The floor, ceil and round rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

template struct RowOf<FloorKernel>;
template struct RowOf<CeilKernel>;
template struct RowOf<RoundKernel>;

}  // namespace kol::ops::unary
