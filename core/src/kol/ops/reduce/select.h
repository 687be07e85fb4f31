// The selecting reductions of the core: builder tables of the Min, Max, All, Any, ArgMin and
// ArgMax nodes over any storage handle. Min, Max, All and Any reduce the given source dims (any order;
// repeats and dims out of range are refused by the node); ArgMin and ArgMax reduce one dim. The
// source's element type picks the node; an element type the operation does not serve is refused
// with UnsupportedDtype.
//
// Results:
//   Min, Max        the source's element type; bool, integers, f16, f32, f64; any NaN among two
//                   or more reduced elements gives the canonical quiet NaN; an empty reduced dim
//                   is refused
//   All, Any        bool sources only (callers cast first); any nonzero byte is true; the output
//                   is 0 or 1; an empty reduction gives true (All) or false (Any)
//   ArgMin, ArgMax  u64 indices along the dim: the first occurrence of the extreme value, or of
//                   the first NaN; the types of Min; an empty dim is refused
#pragma once

#include "kol/ops/reduce/row.h"

namespace kol::ops::reduce {

// Each defined in the translation unit of its node.
extern const DimsRow kMinRow, kMaxRow, kAllRow, kAnyRow;
extern const DimRow kArgMinRow, kArgMaxRow;

}  // namespace kol::ops::reduce
