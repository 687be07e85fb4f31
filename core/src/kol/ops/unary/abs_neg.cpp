// The absolute value and negation nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kAbsRow = row_of<AbsKernel, Abs>();
constinit const UnaryRow kNegRow = row_of<NegKernel, Neg>();

}  // namespace kol::ops::unary::detail
