// The less-or-equal and greater-or-equal nodes, which share the less-or-equal loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

constinit const CompareRow<LessEqualKernel> kLessEqualRow = same_kind_row<LessEqualKernel, LessEqual>();
constinit const CompareRow<LessEqualKernel> kGreaterEqualRow = same_kind_row<LessEqualKernel, GreaterEqual, true>();

}  // namespace kol::ops::compare
