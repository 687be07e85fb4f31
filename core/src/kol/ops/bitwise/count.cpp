// The bit-count nodes, and with them their loops.
#include "kol/ops/bitwise/nodes.h"

namespace kol::ops::bitwise {

constinit const BitwiseRow kCountOnesRow = kind_row<CountOnesKernel, CountOnes>();
constinit const BitwiseRow kCountZerosRow = kind_row<CountZerosKernel, CountZeros>();
constinit const BitwiseRow kLeadingZerosRow = kind_row<LeadingZerosKernel, LeadingZeros>();
constinit const BitwiseRow kTrailingZerosRow = kind_row<TrailingZerosKernel, TrailingZeros>();

}  // namespace kol::ops::bitwise
