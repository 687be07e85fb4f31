// The less-than and greater-than nodes, which share the less-than loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

constinit const CompareRow<LessKernel> kLessRow = same_kind_row<LessKernel, Less>();
constinit const CompareRow<LessKernel> kGreaterRow = same_kind_row<LessKernel, Greater, true>();

}  // namespace kol::ops::compare
