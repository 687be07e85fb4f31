// The reductions of the module and their `Array` methods: sum, mean, product (method `prod`), var,
// std, min, max, all, any (over sets of dims), argmin and argmax (along one dim). Each converts
// `dim`, `keepdim` (and `ddof`), makes its operand an array, normalises the dims, builds the node
// through its dispatch table and, with `keepdim`, re-inserts the reduced dims as length-1 dims.
// Nothing is read; the interpreter lock is held throughout.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::reduce {

extern const OpDef kSumOp;
extern const OpDef kMeanOp;
extern const OpDef kProductOp;
extern const OpDef kVarOp;
extern const OpDef kStdOp;
extern const OpDef kMinOp;
extern const OpDef kMaxOp;
extern const OpDef kAllOp;
extern const OpDef kAnyOp;
extern const OpDef kArgminOp;
extern const OpDef kArgmaxOp;

}  // namespace kol::py::ops::reduce
