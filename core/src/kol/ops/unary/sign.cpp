// The sign rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops {

template struct RowOf<NamedRows1, unary::SignKernel>;

}  // namespace kol::ops
