// The sign nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kSignRow = row_of<SignKernel, Sign>();

}  // namespace kol::ops::unary::detail
