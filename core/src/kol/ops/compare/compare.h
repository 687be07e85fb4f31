// The comparisons and extrema as the binding layer reaches them: one builder row per operation,
// named by its kernel (`kRow<LessKernel>`, a `KernelRow` indexed by the operands' common element
// kind, built with `build_same_kind`), each instantiated in the translation unit of its kernel
// (naming a kernel that has none is a link error). Builders take two
// handles of one shape, in the caller's order, whose dtypes are the natural dtype of the row's
// kind, and return the handle of the new lazy node; nothing is read.
// The tests give bool elements, the extrema the operands' type. The greater-than tests store
// their operands exchanged and run the less-than kernels; they still report shapes, spec and
// children in the caller's order. The only error is that of unequal shapes.
#pragma once

#include "kol/ops/compare/kernels.h"
#include "kol/ops/elementwise/row.h"

namespace kol::ops::compare {

// The family of the comparison rows (`RowOf`, row.h); `make` is defined in nodes.h.
struct CompareRows {
  template <class K> using Row = KernelRow<NodeBuilder2, K>;
  template <class K> static constexpr Row<K> make();
};

// The row of the operation whose kernel is `K`.
template <class K> inline constexpr const auto& kRow = RowOf<CompareRows, K>::row;

}  // namespace kol::ops::compare
