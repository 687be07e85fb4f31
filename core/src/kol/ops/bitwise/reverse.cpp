// The bit-reversal and byte-swap rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops {

template struct RowOf<bitwise::BitwiseRows, bitwise::ReverseBitsKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::SwapBytesKernel>;

}  // namespace kol::ops
