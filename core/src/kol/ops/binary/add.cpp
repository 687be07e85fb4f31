// The add nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary::detail {

constinit const ArithRow kAddRow = row_of<AddKernel, Add>();

}  // namespace kol::ops::binary::detail
