// The inequality row, and with it its nodes and loops.
#include "kol/ops/compare/nodes.h"

namespace kol::ops::compare {

template struct RowOf<NotEqualKernel>;

}  // namespace kol::ops::compare
