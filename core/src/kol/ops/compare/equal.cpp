// The equal nodes, and with them their loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

constinit const CompareRow<EqualKernel> kEqualRow = same_kind_row<EqualKernel, Equal>();

}  // namespace kol::ops::compare
