// The inequality nodes, and with them their loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

constinit const CompareRow<NotEqualKernel> kNotEqualRow = same_kind_row<NotEqualKernel, NotEqual>();

}  // namespace kol::ops::compare
