// The div nodes, and with them their loops.
#include "kol/ops/binary/nodes.h"

namespace kol::ops::binary {

constinit const ArithRow<DivKernel> kDivRow = same_kind_row<DivKernel, Div>();

}  // namespace kol::ops::binary
