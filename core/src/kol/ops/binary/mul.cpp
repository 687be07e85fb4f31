// The mul row, and with it its nodes and loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary {

template struct RowOf<MulKernel>;

}  // namespace kol::ops::binary
