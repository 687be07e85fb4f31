// The cast nodes whose source is f64.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(double)
