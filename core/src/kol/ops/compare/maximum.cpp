// The maximum row, and with it its nodes and loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops {

template struct RowOf<compare::CompareRows, compare::MaximumKernel>;

}  // namespace kol::ops
