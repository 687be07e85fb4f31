// The components of complex arrays from Python: `real` and `imag`, which the read-only properties
// `Array.real` and `Array.imag` also call. Complex<f32> gives f32 and Complex<f64> gives f64; any
// other dtype is refused (a real-valued array gets no zeros and is not returned as it is).
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::complex {

extern const OpDef kRealOp;
extern const OpDef kImagOp;

inline constexpr const OpDef* kDefinitions[] = {&kRealOp, &kImagOp};

}  // namespace kol::py::ops::complex
