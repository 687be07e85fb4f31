// The arithmetic operations from Python: the module functions `add`, `subtract`, `multiply`,
// `divide`, `floor_divide` and `power`, the `Array` methods `add`, `subtract`, `multiply`,
// `divide` and `pow`, and through them the operators `+ - * / // **` in both forms. Each call
// extracts and broadcasts its two operands, picks the first entry of the operation's table that
// admits both under the safe cast rules, casts them to that entry's element types and returns the
// lazy node as a new `kol.Array`; nothing is read. `power` dispatches through the square or the
// square-root table when its exponent is the scalar 2 or 0.5.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::binary {

extern const MethodOpDef kAddOp, kSubtractOp, kMultiplyOp, kDivideOp, kPowerOp;
extern const OpDef kFloorDivideOp;

inline constexpr const OpDef* kDefinitions[] = {
    &kAddOp, &kSubtractOp, &kMultiplyOp, &kDivideOp, &kFloorDivideOp, &kPowerOp};

}  // namespace kol::py::ops::binary
