// The less-or-equal and greater-or-equal nodes, which share the less-or-equal loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare::detail {

constinit const CompareRow kLessEqualRow = same_kind_row<LessEqualKernel, LessEqual>();
constinit const CompareRow kGreaterEqualRow = same_kind_row<LessEqualKernel, GreaterEqual, true>();

}  // namespace kol::ops::compare::detail
