// Clamping from Python: the module function `clamp` with its method `Array.clamp`. It keeps its
// operand's element type (bool, integers, f16, f32, f64), converts its bounds to it and returns a
// lazy array; nothing is read.
#pragma once

#include <optional>

#include "py/ops/common/dispatch.h"
#include "py/ops/op_def.h"

namespace kol::py::ops::clamp {

// The bounds of one `clamp` call, as given; absent means no bound.
struct ClampArgs {
  std::optional<common::operand::Scalar> min;
  std::optional<common::operand::Scalar> max;
};

extern const OpDef kClampOp;

}  // namespace kol::py::ops::clamp
