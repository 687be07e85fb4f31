// The bit-reversal and byte-swap rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

template struct RowOf<ReverseBitsKernel>;
template struct RowOf<SwapBytesKernel>;

}  // namespace kol::ops::bitwise
