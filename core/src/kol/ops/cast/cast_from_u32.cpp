// The cast nodes whose source is u32.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(std::uint32_t)
