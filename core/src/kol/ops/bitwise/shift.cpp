// The shift and rotation rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops {

template struct RowOf<bitwise::BitwiseRows, bitwise::BitwiseShiftLeftKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::BitwiseShiftRightKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::BitwiseRotateLeftKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::BitwiseRotateRightKernel>;

}  // namespace kol::ops
