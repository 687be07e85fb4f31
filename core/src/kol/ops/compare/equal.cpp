// The equal nodes, and with them their loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare::detail {

constinit const CompareRow kEqualRow = same_kind_row<EqualKernel, Equal>();

}  // namespace kol::ops::compare::detail
