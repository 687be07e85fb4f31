// The builders of the nine classification nodes, and with them their loops.
#include "kol/ops/logical1/logical1.h"

#define KOL_X(N, T) \
  template ::kol::storage::ArrayStorageAny kol::ops::make_node<kol::ops::logical1::N<T>>(::kol::storage::ArrayStorageAny);
KOL_LOGICAL1_NODES(KOL_X)
#undef KOL_X
