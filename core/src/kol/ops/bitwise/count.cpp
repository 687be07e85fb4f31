// The bit-count rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops {

template struct RowOf<bitwise::BitwiseRows, bitwise::CountOnesKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::CountZerosKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::LeadingZerosKernel>;
template struct RowOf<bitwise::BitwiseRows, bitwise::TrailingZerosKernel>;

}  // namespace kol::ops
