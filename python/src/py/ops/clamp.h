// Clamping from Python: the module function `clamp` with its method `Array.clamp`. It keeps its
// operand's element type (bool, integers, f16, f32, f64), converts its bounds to it and returns a
// lazy array; nothing is read.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::clamp {

extern const MethodOpDef kClampOp;

inline constexpr const OpDef* kDefinitions[] = {&kClampOp};

}  // namespace kol::py::ops::clamp
