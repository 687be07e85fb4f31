// `dtype_sub_field(array, sub_field)` from Python: one named field of a struct array as a lazy
// array of the field's dtype (read in place where the data is NumPy memory). No dispatch table
// and no method form; the refusals of the core builder are RuntimeErrors.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::sub_dtype {

extern const OpDef kDtypeSubFieldOp;

inline constexpr const OpDef* kDefinitions[] = {&kDtypeSubFieldOp};

}  // namespace kol::py::ops::sub_dtype
