// The less-than and greater-than rows, whose nodes share the less-than loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

template struct RowOf<LessKernel>;
template struct RowOf<GreaterKernel>;

}  // namespace kol::ops::compare
