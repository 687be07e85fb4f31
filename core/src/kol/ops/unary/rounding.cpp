// The floor, ceil and round rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops {

template struct RowOf<NamedRows1, unary::FloorKernel>;
template struct RowOf<NamedRows1, unary::CeilKernel>;
template struct RowOf<NamedRows1, unary::RoundKernel>;

}  // namespace kol::ops
