// The float classification tests from Python: `is_nan`, `is_finite` and `is_infinite`, and the
// methods of the same names. Each takes f16, f32 or f64 exactly (no operand is ever converted, so
// integer, bool and complex arrays are refused) and gives a lazy bool array of the same shape.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::logical1 {

extern const MethodOpDef kIsNanOp;
extern const MethodOpDef kIsFiniteOp;
extern const MethodOpDef kIsInfiniteOp;

inline constexpr const OpDef* kDefinitions[] = {&kIsNanOp, &kIsFiniteOp, &kIsInfiniteOp};

}  // namespace kol::py::ops::logical1
