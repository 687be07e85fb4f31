// The components of complex arrays as the binding layer reaches them: one builder table per
// operation (`Real`, `Imaginary`), indexed by the source's element kind, with a builder for
// Complex<f32> and Complex<f64> and null for the other kinds. A builder takes a handle whose dtype
// is the natural dtype of the row's kind and returns the handle of the new lazy node, whose
// elements are one component of each input element (f32 or f64); nothing is read. The result is
// always computed into a buffer of the component type, never a strided view of the complex input.
#pragma once

#include <array>

#include "kol/dtype.h"
#include "kol/ops/elementwise/make_node.h"

namespace kol::ops::complex {

using ComplexRow = std::array<NodeBuilder, kNumScalarKinds>;

// Defined in complex.cpp.
extern const ComplexRow kRealRow, kImaginaryRow;

}  // namespace kol::ops::complex
