// The builders of the bit-count nodes, and with them their loops.
#include "kol/ops/bitwise/bitwise.h"

#define KOL_BITWISE_PREFIX
KOL_BITWISE_COUNT_NODES
