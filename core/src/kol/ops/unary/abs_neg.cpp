// The absolute value and negation rows.
#include "kol/ops/unary/nodes.h"

namespace kol::ops {

template struct RowOf<NamedRows1, unary::AbsKernel>;
template struct RowOf<NamedRows1, unary::NegKernel>;

}  // namespace kol::ops
