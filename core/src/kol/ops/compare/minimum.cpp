// The minimum row, and with it its nodes and loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

template struct RowOf<MinimumKernel>;

}  // namespace kol::ops::compare
