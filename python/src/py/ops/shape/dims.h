// The shape functions that remove, reorder, roll and regroup dims, and their `Array` methods:
// remove_dim, squeeze, permute_dims (and the property T), swapdims, roll, reshape and flatten.
// Each converts its arguments, builds one lazy view over the input's storage and returns a new
// `kol.Array` carrying the input's NumPy dtype object; a call that changes nothing returns the
// input object itself (for an input that is not a `kol.Array`, the array made from it). No data
// is read.
#pragma once

#include "py/ops/op_def.h"

namespace kol::py::ops::shape {

extern const MethodOpDef kRemoveDimOp;
extern const MethodOpDef kSqueezeOp;
extern const MethodOpDef kPermuteDimsOp;
extern const MethodOpDef kSwapdimsOp;
extern const MethodOpDef kRollOp;
extern const MethodOpDef kReshapeOp;
extern const MethodOpDef kFlattenOp;
// The property `Array.T`: permute_dims with its dims left out (all dims reversed); no module
// function, so not among the definitions below.
extern const OpDef kTransposeOp;

inline constexpr const OpDef* kDimsDefinitions[] = {
    &kRemoveDimOp, &kSqueezeOp, &kPermuteDimsOp, &kSwapdimsOp, &kRollOp, &kReshapeOp, &kFlattenOp};

}  // namespace kol::py::ops::shape
