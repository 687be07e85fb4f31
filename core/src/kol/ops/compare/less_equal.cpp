// The less-or-equal and greater-or-equal rows, whose nodes share the less-or-equal loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

template struct RowOf<LessEqualKernel>;
template struct RowOf<GreaterEqualKernel>;

}  // namespace kol::ops::compare
