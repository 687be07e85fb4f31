// The bit-reversal and byte-swap nodes, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

constinit const BitwiseRow kReverseBitsRow = kind_row<ReverseBitsKernel, ReverseBits>();
constinit const BitwiseRow kSwapBytesRow = kind_row<SwapBytesKernel, SwapBytes>();

}  // namespace kol::ops::bitwise
