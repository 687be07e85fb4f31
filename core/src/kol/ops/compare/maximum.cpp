// The maximum row, and with it its nodes and loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

template struct RowOf<MaximumKernel>;

}  // namespace kol::ops::compare
