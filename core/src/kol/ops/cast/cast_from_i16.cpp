// The cast nodes whose source is i16.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(std::int16_t)
