// The arithmetic operations from Python: the module functions `add`, `subtract`, `multiply`,
// `divide`, `floor_divide` and `power`, the `Array` methods `add`, `subtract`, `multiply`,
// `divide` and `pow`, and through them the operators `+ - * / // **` in both forms. Each call
// extracts and broadcasts its two operands, picks the first entry of the operation's table that
// admits both under the safe cast rules, casts them to that entry's element types and returns the
// lazy node as a new `kol.Array`; nothing is read. `power` dispatches through the square or the
// square-root table when its exponent is the scalar 2 or 0.5.
#pragma once

#include "py/ops/common/dispatch.h"
#include "py/ops/op_def.h"

namespace kol::py::ops::binary {

namespace add {
extern const common::OpDescriptor<2> DISPATCH_TABLE;
}
namespace subtract {
extern const common::OpDescriptor<2> DISPATCH_TABLE;
}
namespace multiply {
extern const common::OpDescriptor<2> DISPATCH_TABLE;
}
namespace divide {
extern const common::OpDescriptor<2> DISPATCH_TABLE;
}
namespace floor_divide {
extern const common::OpDescriptor<2> DISPATCH_TABLE;
}
namespace power {
extern const common::OpDescriptor<2> DISPATCH_TABLE, SQUARE_TABLE, SQRT_TABLE;
}

extern const OpDef kAddOp, kSubtractOp, kMultiplyOp, kDivideOp, kFloorDivideOp, kPowerOp;

}  // namespace kol::py::ops::binary
