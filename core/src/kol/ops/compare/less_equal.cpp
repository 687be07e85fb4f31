// The less-or-equal and greater-or-equal rows, whose nodes share the less-or-equal loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops {

template struct RowOf<compare::CompareRows, compare::LessEqualKernel>;
template struct RowOf<compare::CompareRows, compare::GreaterEqualKernel>;

}  // namespace kol::ops
