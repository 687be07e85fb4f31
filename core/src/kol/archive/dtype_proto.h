// Conversions between a `Dtype` and its archive message `kol.v1.Dtype`. `dtype_to_proto` builds
// the message an archive writer stores; `dtype_from_proto` reads one back from outside input, so
// it checks every field before it builds anything and never stops the program. Errors are of kind
// InvalidArchive, except TooManyDimensions for a sub-array of more than 8 entries, returned as it
// is from any nesting level. Field names are copied: the result owns its field list.
//
// Nesting is bounded both ways: the outermost dtype is level 1, each struct field's dtype one
// level below its struct, and no dtype may reach beyond level 32 ("dtype nesting exceeds maximum
// depth 32"). `dtype_to_proto` refuses such a dtype, so nothing is written that cannot be read.
#pragma once

#include <cstddef>

#include "kol/archive/schema.h"
#include "kol/dtype.h"
#include "kol/error.h"

namespace kol::archive {

inline constexpr std::size_t kMaxDtypeNesting = 32;

// Scalars are written little-endian; the struct `aligned` flag is not written (reading recomputes
// it from the layout).
Result<v1::Dtype> dtype_to_proto(const Dtype& dtype);
Result<Dtype> dtype_from_proto(const v1::Dtype& message);

}  // namespace kol::archive
