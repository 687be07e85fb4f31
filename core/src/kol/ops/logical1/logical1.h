// The float classification tests as the binding layer reaches them: one builder row per operation,
// named by its kernel (`kRow<IsNanKernel>`, `kRow<IsFiniteKernel>`, `kRow<IsInfiniteKernel>`), a
// `KernelRow` indexed by the source's element kind with a builder for f16, f32 and f64 and null
// for the other kinds, instantiated in logical1.cpp. A builder takes a handle whose dtype is the
// natural dtype of the row's kind and returns the handle of the new lazy node (bool elements);
// nothing is read. The rules are those of kernels.h.
#pragma once

#include "kol/ops/elementwise/row.h"
#include "kol/ops/logical1/kernels.h"

namespace kol::ops::logical1 {

// The row of the test whose kernel is `K` (`RowOf`, row.h).
template <class K> inline constexpr const auto& kRow = RowOf<NamedRows1, K>::row;

}  // namespace kol::ops::logical1
