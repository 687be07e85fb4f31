// The equal row, and with it its nodes and loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

template struct RowOf<EqualKernel>;

}  // namespace kol::ops::compare
