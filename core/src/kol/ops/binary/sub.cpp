// The sub nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary::detail {

constinit const ArithRow kSubRow = row_of<SubKernel, Sub>();

}  // namespace kol::ops::binary::detail
