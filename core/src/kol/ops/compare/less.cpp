// The less-than and greater-than rows, whose nodes share the less-than loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops {

template struct RowOf<compare::CompareRows, compare::LessKernel>;
template struct RowOf<compare::CompareRows, compare::GreaterKernel>;

}  // namespace kol::ops
