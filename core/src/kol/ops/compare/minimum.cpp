// The minimum nodes, and with them their loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

constinit const CompareRow<MinimumKernel> kMinimumRow = same_kind_row<MinimumKernel, Minimum>();

}  // namespace kol::ops::compare
