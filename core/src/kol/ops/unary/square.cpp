// The square nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

constinit const UnaryRow<SquareKernel> kSquareRow = kind_row<SquareKernel, Square>();

}  // namespace kol::ops::unary
