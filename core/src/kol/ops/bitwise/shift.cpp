// The shift and rotation rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

template struct RowOf<BitwiseShiftLeftKernel>;
template struct RowOf<BitwiseShiftRightKernel>;
template struct RowOf<BitwiseRotateLeftKernel>;
template struct RowOf<BitwiseRotateRightKernel>;

}  // namespace kol::ops::bitwise
