// The absolute value and negation nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

constinit const UnaryRow<AbsKernel> kAbsRow = kind_row<AbsKernel, Abs>();
constinit const UnaryRow<NegKernel> kNegRow = kind_row<NegKernel, Neg>();

}  // namespace kol::ops::unary
