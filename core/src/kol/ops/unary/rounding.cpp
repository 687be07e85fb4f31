// The floor, ceil and round nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kFloorRow = row_of<FloorKernel, Floor>();
constinit const UnaryRow kCeilRow = row_of<CeilKernel, Ceil>();
constinit const UnaryRow kRoundRow = row_of<RoundKernel, Round>();

}  // namespace kol::ops::unary::detail
