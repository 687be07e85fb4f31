// The sign nodes.
#include "kol/ops/unary/nodes.h"

namespace kol::ops::unary {

constinit const UnaryRow<SignKernel> kSignRow = kind_row<SignKernel, Sign>();

}  // namespace kol::ops::unary
