// The floor, ceil and round nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

constinit const UnaryRow<FloorKernel> kFloorRow = kind_row<FloorKernel, Floor>();
constinit const UnaryRow<CeilKernel> kCeilRow = kind_row<CeilKernel, Ceil>();
constinit const UnaryRow<RoundKernel> kRoundRow = kind_row<RoundKernel, Round>();

}  // namespace kol::ops::unary
