// `where(condition, x, y)` from Python: the lazy elementwise selection over three operands
// broadcast to one shape. The condition must be bool and `x` and `y` of one dtype (no promotion).
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::where {

extern const OpDef kWhereOp;

inline constexpr const OpDef* kDefinitions[] = {&kWhereOp};

}  // namespace kol::py::ops::where
