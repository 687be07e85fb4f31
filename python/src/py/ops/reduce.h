// The reductions of the module and their `Array` methods: sum, mean, product (method `prod`), var,
// std, min, max, all, any (over sets of dims), argmin and argmax (along one dim). Each converts
// `dim`, `keepdim` (and `ddof`), makes its operand an array, normalises the dims, builds the node
// through its dispatch table and, with `keepdim`, re-inserts the reduced dims as length-1 dims.
// Nothing is read; the interpreter lock is held throughout.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::reduce {

extern const MethodOpDef kSumOp;
extern const MethodOpDef kMeanOp;
extern const MethodOpDef kProductOp;
extern const MethodOpDef kVarOp;
extern const MethodOpDef kStdOp;
extern const MethodOpDef kMinOp;
extern const MethodOpDef kMaxOp;
extern const MethodOpDef kAllOp;
extern const MethodOpDef kAnyOp;
extern const MethodOpDef kArgminOp;
extern const MethodOpDef kArgmaxOp;

inline constexpr const OpDef* kDefinitions[] = {
    &kSumOp, &kMeanOp, &kProductOp, &kVarOp, &kStdOp, &kMinOp, &kMaxOp, &kAllOp, &kAnyOp, &kArgminOp, &kArgmaxOp};

}  // namespace kol::py::ops::reduce
