// The accumulating reductions of the core: the builder tables of the Sum, Mean, Product, Variance
// and StandardDeviation nodes over any storage handle, reducing the given source dims (any order;
// repeats and dims out of range are refused by the node). The source's element type picks the
// node; an element type the operation does not serve is refused with UnsupportedDtype.
//
// Results (output element types; integer sums and products wrap modulo 2^64):
//   Sum      i64 for signed integers, u64 for unsigned and bool, otherwise the source's
//   Product  as Sum, no bool
//   Mean     f64 for integers and bool, otherwise the source's
//   Variance, StandardDeviation  f64 for integers and bool, the real type of a complex source,
//            otherwise the source's; divisor: reduced count - ddof, NaN where that is not above 0
#pragma once

#include "kol/ops/reduce/row.h"

namespace kol::ops::reduce {

// Each defined in the translation unit of its node.
extern const DimsRow kSumRow, kMeanRow, kProductRow;
extern const DdofRow kVarianceRow, kStandardDeviationRow;

}  // namespace kol::ops::reduce
