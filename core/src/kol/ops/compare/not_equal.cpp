// The inequality row, and with it its nodes and loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops {

template struct RowOf<compare::CompareRows, compare::NotEqualKernel>;

}  // namespace kol::ops
