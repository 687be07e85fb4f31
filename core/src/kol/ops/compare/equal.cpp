// The equal row, and with it its nodes and loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops {

template struct RowOf<compare::CompareRows, compare::EqualKernel>;

}  // namespace kol::ops
