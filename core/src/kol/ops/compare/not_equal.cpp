// The inequality nodes, and with them their loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare::detail {

constinit const CompareRow kNotEqualRow = same_kind_row<NotEqualKernel, NotEqual>();

}  // namespace kol::ops::compare::detail
