// The builders of the shift and rotation nodes, and with them their loops.
#include "kol/ops/bitwise/bitwise.h"

#define KOL_BITWISE_PREFIX
KOL_BITWISE_SHIFT_NODES
