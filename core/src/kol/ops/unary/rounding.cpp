// The floor, ceil and round nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kFloorRow = kind_row<FloorKernel, Floor>();
constinit const UnaryRow kCeilRow = kind_row<CeilKernel, Ceil>();
constinit const UnaryRow kRoundRow = kind_row<RoundKernel, Round>();

}  // namespace kol::ops::unary::detail
