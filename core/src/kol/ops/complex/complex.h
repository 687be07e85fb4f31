// The components of complex arrays as the binding layer reaches them: one builder row per
// operation, named by its kernel (`kRow<RealKernel>`, `kRow<ImaginaryKernel>`), a `KernelRow`
// indexed by the source's element kind with a builder for Complex<f32> and Complex<f64> and null
// for the other kinds, instantiated in complex.cpp. A builder takes a handle whose dtype is the
// natural dtype of the row's kind and returns the handle of the new lazy node, whose elements are
// one component of each input element (f32 or f64); nothing is read. The result is always
// computed into a buffer of the component type, never a strided view of the complex input.
#pragma once

#include "kol/ops/complex/kernels.h"
#include "kol/ops/elementwise/row.h"

namespace kol::ops::complex {

// The row of the component whose kernel is `K` (`RowOf`, row.h).
template <class K> inline constexpr const auto& kRow = RowOf<NamedRows1, K>::row;

}  // namespace kol::ops::complex
