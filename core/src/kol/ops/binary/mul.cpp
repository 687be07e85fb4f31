// The mul nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary {

constinit const ArithRow<MulKernel> kMulRow = same_kind_row<MulKernel, Mul>();

}  // namespace kol::ops::binary
