// The tolerance test and clamping from Python: the module function `isclose` (no method form) and
// `clamp` with its method `Array.clamp`. `isclose` tests its two broadcast operands in the
// narrowest of f16, f32, f64, complex64 and complex128 that both reach under the safe rule, with
// the tolerances converted once to that type's component type; `clamp` keeps its operand's
// element type (bool, integers, f16, f32, f64) and converts its bounds to it. Both return lazy
// arrays; nothing is read.
#pragma once

#include <optional>

#include "py/ops/common/dispatch.h"
#include "py/ops/op_def.h"

namespace kol::py::ops::cmp {

// The tolerances of one `isclose` call, as given (converted by the entry).
struct ApproxEqualArgs {
  common::operand::Scalar rtol;
  common::operand::Scalar atol;
};

// The bounds of one `clamp` call, as given; absent means no bound.
struct ClampArgs {
  std::optional<common::operand::Scalar> min;
  std::optional<common::operand::Scalar> max;
};

namespace isclose {
extern const common::OpDescriptor<2, ApproxEqualArgs> DISPATCH_TABLE;
}
namespace clamp {
extern const common::OpDescriptor<1, ClampArgs> DISPATCH_TABLE;
}

extern const OpDef kIscloseOp, kClampOp;

}  // namespace kol::py::ops::cmp
