// The float classification tests as the binding layer reaches them: one builder table per
// operation (`IsNan`, `IsFinite`, `IsInfinite`), indexed by the source's element kind, with a
// builder for f16, f32 and f64 and null for the other kinds. A builder takes a handle whose dtype
// is the natural dtype of the row's kind and returns the handle of the new lazy node (bool
// elements); nothing is read. The rules are those of kernels.h.
#pragma once

#include <array>

#include "kol/dtype.h"
#include "kol/ops/elementwise/make_node.h"

namespace kol::ops::logical1 {

using Logical1Row = std::array<NodeBuilder, kNumScalarKinds>;

// Defined in logical1.cpp.
extern const Logical1Row kIsNanRow, kIsFiniteRow, kIsInfiniteRow;

}  // namespace kol::ops::logical1
