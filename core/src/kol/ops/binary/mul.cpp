// The mul nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary::detail {

constinit const ArithRow kMulRow = row_of<MulKernel, Mul>();

}  // namespace kol::ops::binary::detail
