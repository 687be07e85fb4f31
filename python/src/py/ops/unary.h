// The unary operations from Python: the module functions `absolute`, `negative`, `sign`, `square`,
// `sqrt`, `exp`, `log`, `sin`, `cos`, `tan`, `asin`, `acos`, `atan`, `floor`, `ceil` and `round`,
// their `Array` methods (and, through `negative` and `absolute`, the `-a` and `abs(a)` operators).
// Each call extracts its one operand, picks the first entry of the operation's dispatch table that
// admits it (exact and safe cast rules only), casts the operand to that entry's element type and
// returns the lazy node as a new `kol.Array`; nothing is read.
#pragma once

#include <optional>

#include "py/ops/common/dispatch.h"
#include "py/ops/op_def.h"

namespace kol::py::ops::unary {

// The extra argument of the logarithm's table: 1 / ln(base), absent for the natural logarithm.
struct LogArgs {
  std::optional<double> factor;
};

extern const common::OpDescriptor<1> kAbsoluteTable, kNegativeTable, kSignTable, kSquareTable, kSqrtTable, kExpTable,
    kSinTable, kCosTable, kTanTable, kAsinTable, kAcosTable, kAtanTable, kFloorTable, kCeilTable, kRoundTable;
extern const common::OpDescriptor<1, LogArgs> kLogTable;

extern const OpDef kAbsoluteOp, kNegativeOp, kSignOp, kSquareOp, kSqrtOp, kExpOp, kLogOp, kSinOp, kCosOp, kTanOp,
    kAsinOp, kAcosOp, kAtanOp, kFloorOp, kCeilOp, kRoundOp;

}  // namespace kol::py::ops::unary
