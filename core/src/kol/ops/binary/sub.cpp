// The sub row, and with it its nodes and loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops {

template struct RowOf<NamedRows2, binary::SubKernel>;

}  // namespace kol::ops
