// The bit-count rows, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

template struct RowOf<CountOnesKernel>;
template struct RowOf<CountZerosKernel>;
template struct RowOf<LeadingZerosKernel>;
template struct RowOf<TrailingZerosKernel>;

}  // namespace kol::ops::bitwise
