// The and, or, xor and not nodes, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

constinit const BitwiseRow2 kAndRow = same_kind_row<AndKernel, And>();
constinit const BitwiseRow2 kOrRow = same_kind_row<OrKernel, Or>();
constinit const BitwiseRow2 kXorRow = same_kind_row<XorKernel, Xor>();
constinit const BitwiseRow kNotRow = kind_row<NotKernel, Not>();

}  // namespace kol::ops::bitwise
