// The builders of the four component nodes, and with them their loops.
#include "kol/ops/complex/complex.h"

#define KOL_X(N, F) \
  template ::kol::storage::ArrayStorageAny kol::ops::make_node<kol::ops::complex::N<F>>(::kol::storage::ArrayStorageAny);
KOL_COMPLEX_NODES(KOL_X)
#undef KOL_X
