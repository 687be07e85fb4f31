// The builders of the and, or, xor and not nodes, and with them their loops.
#include "kol/ops/bitwise/bitwise.h"

#define KOL_BITWISE_PREFIX
KOL_BITWISE_LOGIC_NODES
