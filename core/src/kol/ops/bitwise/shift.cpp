// The shift and rotation nodes, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

constinit const BitwiseRow2 kBitwiseShiftLeftRow = same_kind_row<BitwiseShiftLeftKernel, BitwiseShiftLeft>();
constinit const BitwiseRow2 kBitwiseShiftRightRow = same_kind_row<BitwiseShiftRightKernel, BitwiseShiftRight>();
constinit const BitwiseRow2 kBitwiseRotateLeftRow = rotation_row<BitwiseRotateLeftKernel, BitwiseRotateLeft>();
constinit const BitwiseRow2 kBitwiseRotateRightRow = rotation_row<BitwiseRotateRightKernel, BitwiseRotateRight>();

}  // namespace kol::ops::bitwise
