// The and, or, xor and not rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops {

template struct RowOf<bitwise::BitwiseRows, bitwise::AndKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::OrKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::XorKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::NotKernel>;

}  // namespace kol::ops
