// The cast nodes whose source is f32.
#include "kol/ops/cast/cast_row.h"

KOL_INSTANTIATE_CAST_ROW(float)
