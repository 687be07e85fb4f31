// The sign rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

template struct RowOf<SignKernel>;

}  // namespace kol::ops::unary
