// The maximum nodes, and with them their loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

constinit const CompareRow<MaximumKernel> kMaximumRow = same_kind_row<MaximumKernel, Maximum>();

}  // namespace kol::ops::compare
