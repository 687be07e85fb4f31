// The shape functions of the module and their `Array` methods: insert_dim (and its second name
// unsqueeze) and broadcast. Each converts its arguments, builds one lazy view over the input's
// storage and returns a new `kol.Array` carrying the input's NumPy dtype object; a call that
// changes nothing returns the input object itself (for an input that is not a `kol.Array`, the
// array made from it). No data is read.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::shape {

extern const MethodOpDef kInsertDimOp;
extern const MethodOpDef kUnsqueezeOp;
extern const MethodOpDef kBroadcastOp;

inline constexpr const OpDef* kInsertDimDefinitions[] = {&kInsertDimOp, &kUnsqueezeOp, &kBroadcastOp};

}  // namespace kol::py::ops::shape
