// The square nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kSquareRow = row_of<SquareKernel, Square>();

}  // namespace kol::ops::unary::detail
