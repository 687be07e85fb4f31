// The joins: concatenate (along an existing dim) and stack (along a new one), module functions
// only. Items are converted as `asarray` converts them; list, rank and dim are checked here
// (ValueError), shapes and dtypes by the core views (RuntimeError); nothing is converted to
// another dtype.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::shape {

extern const OpDef kConcatenateOp;
extern const OpDef kStackOp;

inline constexpr const OpDef* kJoinDefinitions[] = {&kConcatenateOp, &kStackOp};

}  // namespace kol::py::ops::shape
