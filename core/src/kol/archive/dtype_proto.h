// Conversions between a `Dtype` and its archive message `kol.v1.Dtype`. `dtype_to_proto` builds
// the message an archive writer stores; `dtype_from_proto` reads one back from outside input, so
// it checks every field before it builds anything and never stops the program. Errors are of kind
// InvalidArchive, except TooManyDimensions for a sub-array of more than 8 entries, returned as it
// is from any nesting level. Field names are copied: the result owns its field list.
//
// Nesting is bounded by what the message decoder accepts below a `BlockTableHeader` (100 message
// levels): the header's dtype is level 1 and each struct field's dtype one level below its struct.
// The dtype at level d is message level 3d - 2 and its kind member 3d - 1, so a dtype may hold a
// kind down to level 33: a struct nested 32 deep around a scalar, or 33 deep around an empty
// struct. `dtype_to_proto` refuses anything deeper ("recursion limit reached", as the reader would
// say), so nothing is written that cannot be read; `dtype_from_proto` refuses a kind below that
// level the same way, which decoded bytes can never hold, so its results never depend on how the
// message was obtained.
#pragma once

#include <cstddef>

#include "kol/archive/schema.h"
#include "kol/archive/wire.h"
#include "kol/dtype.h"
#include "kol/error.h"

namespace kol::archive {

// The deepest dtype level that may hold a kind (see above).
inline constexpr std::size_t kMaxDtypeNesting = (wire::kRecursionLimit + 1) / 3;
static_assert(kMaxDtypeNesting == 33);

// Scalars are written little-endian; the struct `aligned` flag is not written (reading recomputes
// it from the layout).
Result<v1::Dtype> dtype_to_proto(const Dtype& dtype);
Result<Dtype> dtype_from_proto(const v1::Dtype& message);

}  // namespace kol::archive
