// The unary operations from Python: the module functions `absolute`, `negative`, `sign`, `square`,
// `sqrt`, `exp`, `log`, `sin`, `cos`, `tan`, `asin`, `acos`, `atan`, `floor`, `ceil` and `round`,
// their `Array` methods (and, through `negative` and `absolute`, the `-a` and `abs(a)` operators).
// Each call extracts its one operand, picks the first entry of the operation's dispatch table that
// admits it (exact and safe cast rules only), casts the operand to that entry's element type and
// returns the lazy node as a new `kol.Array`; nothing is read.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::unary {

extern const MethodOpDef kAbsoluteOp, kNegativeOp, kSignOp, kSquareOp, kSqrtOp, kExpOp, kLogOp, kSinOp, kCosOp,
    kTanOp, kAsinOp, kAcosOp, kAtanOp, kFloorOp, kCeilOp, kRoundOp;

inline constexpr const OpDef* kDefinitions[] = {
    &kAbsoluteOp, &kNegativeOp, &kSignOp, &kSquareOp, &kSqrtOp, &kExpOp, &kLogOp, &kSinOp, &kCosOp, &kTanOp,
    &kAsinOp, &kAcosOp, &kAtanOp, &kFloorOp, &kCeilOp, &kRoundOp};

}  // namespace kol::py::ops::unary
