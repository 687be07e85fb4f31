// The sign and square nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kSignRow = row_of<SignKernel, Sign>();
constinit const UnaryRow kSquareRow = row_of<SquareKernel, Square>();

}  // namespace kol::ops::unary::detail
