// The cast nodes whose source is bool.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(::kol::Bool)
