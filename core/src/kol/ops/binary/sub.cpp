// The sub nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary {

constinit const ArithRow<SubKernel> kSubRow = same_kind_row<SubKernel, Sub>();

}  // namespace kol::ops::binary
