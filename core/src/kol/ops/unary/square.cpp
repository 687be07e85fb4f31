// The square row.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

template struct RowOf<SquareKernel>;

}  // namespace kol::ops::unary
