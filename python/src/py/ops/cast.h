// Casting from Python: `cast(array, dtype)` and `Array.cast(dtype)` (the cast node itself is asked
// for in ops/common/cast.h).
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::cast {

extern const MethodOpDef kCastOp;

inline constexpr const OpDef* kDefinitions[] = {&kCastOp};

}  // namespace kol::py::ops::cast
