// The comparisons and extrema as the binding layer reaches them: one builder row per operation (a
// `KernelRow` over the kernel it runs, indexed by the operands' common element kind, built with
// `build_same_kind`), each defined in the translation unit of its kernel. Builders take two
// handles of one shape, in the caller's order, whose dtypes are the natural dtype of the row's
// kind, and return the handle of the new lazy node; nothing is read.
// The tests give bool elements, the extrema the operands' type. The greater-than tests store
// their operands exchanged and run the less-than kernels; they still report shapes, spec and
// children in the caller's order. The only error is that of unequal shapes.
#pragma once

#include "kol/ops/compare/kernels.h"
#include "kol/ops/elementwise/row.h"

namespace kol::ops::compare {

template <class K> using CompareRow = KernelRow<NodeBuilder2, K>;

extern const CompareRow<EqualKernel> kEqualRow;
extern const CompareRow<NotEqualKernel> kNotEqualRow;
extern const CompareRow<LessKernel> kLessRow;
extern const CompareRow<LessEqualKernel> kLessEqualRow;
extern const CompareRow<LessKernel> kGreaterRow;
extern const CompareRow<LessEqualKernel> kGreaterEqualRow;
extern const CompareRow<MaximumKernel> kMaximumRow;
extern const CompareRow<MinimumKernel> kMinimumRow;

}  // namespace kol::ops::compare
