// The absolute value and negation rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

template struct RowOf<AbsKernel>;
template struct RowOf<NegKernel>;

}  // namespace kol::ops::unary
