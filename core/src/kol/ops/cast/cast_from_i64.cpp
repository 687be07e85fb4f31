// The cast nodes whose source is i64.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(std::int64_t)
