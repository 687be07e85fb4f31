// The unary operations as the binding layer reaches them: one builder row per operation, named by
// its kernel (`kRow<SqrtKernel>`, a `KernelRow` built with `build_kind`), each instantiated in the
// translation unit of its kernel group (naming a kernel that has none is a link error), and the
// builder of the logarithm with a base.
#pragma once

#include <optional>

#include "kol/ops/elementwise/row.h"
#include "kol/ops/unary/kernels.h"
#include "kol/storage/any.h"

namespace kol::ops::unary {

// The row of the operation whose kernel is `K` (`RowOf`, row.h).
template <class K> inline constexpr const auto& kRow = RowOf<NamedRows1, K>::row;

// The natural logarithm of `source` (f16, f32 or f64), times `factor` when one is given: then the
// node is the scaling closure over the logarithm node, run in one pass, with the factor rounded to
// the element type (for f16 through f32). nullopt for any other dtype.
std::optional<storage::ArrayStorageAny> make_log(storage::ArrayStorageAny source, std::optional<double> factor);

}  // namespace kol::ops::unary
