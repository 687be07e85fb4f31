// The one-operand shape functions that select or repeat elements, with their `Array` methods:
// slice (basic indexing as a lazy view), flip, tile and repeat. Each converts its arguments,
// builds one lazy view over the input's storage and returns a new `kol.Array` carrying the
// input's NumPy dtype object; a call that changes nothing returns the input object itself.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::shape {

extern const MethodOpDef kSliceOp;
extern const MethodOpDef kFlipOp;
extern const MethodOpDef kTileOp;
extern const MethodOpDef kRepeatOp;

inline constexpr const OpDef* kSliceDefinitions[] = {&kSliceOp, &kFlipOp, &kTileOp, &kRepeatOp};

}  // namespace kol::py::ops::shape
