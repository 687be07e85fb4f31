// The tolerance test from Python: the module function `isclose` (no method form). It tests its two
// broadcast operands in the narrowest of f16, f32, f64, complex64 and complex128 that both reach
// under the safe rule, with the tolerances converted once to that type's component type, and
// returns a lazy array; nothing is read.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::approx {

extern const OpDef kIscloseOp;

inline constexpr const OpDef* kDefinitions[] = {&kIscloseOp};

}  // namespace kol::py::ops::approx
