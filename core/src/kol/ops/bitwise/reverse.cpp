// The builders of the bit-reversal and byte-swap nodes, and with them their loops.
#include "kol/ops/bitwise/bitwise.h"

#define KOL_BITWISE_PREFIX
KOL_BITWISE_REVERSE_NODES
