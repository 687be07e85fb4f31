// The add nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary {

constinit const ArithRow<AddKernel> kAddRow = same_kind_row<AddKernel, Add>();

}  // namespace kol::ops::binary
