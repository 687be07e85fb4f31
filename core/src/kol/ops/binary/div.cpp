// The div row, and with it its nodes and loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary {

template struct RowOf<DivKernel>;

}  // namespace kol::ops::binary
