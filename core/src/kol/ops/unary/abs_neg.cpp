// The absolute value and negation nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary::detail {

constinit const UnaryRow kAbsRow = kind_row<AbsKernel, Abs>();
constinit const UnaryRow kNegRow = kind_row<NegKernel, Neg>();

}  // namespace kol::ops::unary::detail
