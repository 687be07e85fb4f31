// The and, or, xor and not rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

template struct RowOf<AndKernel>;
template struct RowOf<OrKernel>;
template struct RowOf<XorKernel>;
template struct RowOf<NotKernel>;

}  // namespace kol::ops::bitwise
