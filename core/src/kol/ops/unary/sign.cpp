// The sign nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kSignRow = kind_row<SignKernel, Sign>();

}  // namespace kol::ops::unary::detail
