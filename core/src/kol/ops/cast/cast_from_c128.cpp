// The cast nodes whose source is c128.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(::kol::Complex<double>)
