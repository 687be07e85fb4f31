// The cast nodes whose source is i8.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(std::int8_t)
