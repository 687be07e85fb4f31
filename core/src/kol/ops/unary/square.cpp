// The square nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kSquareRow = kind_row<SquareKernel, Square>();

}  // namespace kol::ops::unary::detail
