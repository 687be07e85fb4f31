// The sub row, and with it its nodes and loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary {

template struct RowOf<SubKernel>;

}  // namespace kol::ops::binary
