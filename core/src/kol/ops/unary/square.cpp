// The square row.
#include "kol/ops/unary/nodes.h"

namespace kol::ops {

template struct RowOf<NamedRows1, unary::SquareKernel>;

}  // namespace kol::ops
