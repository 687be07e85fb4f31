// The accumulating reductions of the core: builders of the Sum, Mean, Product, Variance and
// StandardDeviation nodes over any storage handle, reducing the given source dims (any order;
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

#include <cstddef>
#include <span>

#include "kol/storage/any.h"

namespace kol::ops::reduce {

Result<storage::ArrayStorageAny> make_sum(storage::ArrayStorageAny source, std::span<const std::size_t> dims);
Result<storage::ArrayStorageAny> make_mean(storage::ArrayStorageAny source, std::span<const std::size_t> dims);
Result<storage::ArrayStorageAny> make_product(storage::ArrayStorageAny source, std::span<const std::size_t> dims);
Result<storage::ArrayStorageAny> make_variance(storage::ArrayStorageAny source, std::span<const std::size_t> dims,
                                               double ddof);
Result<storage::ArrayStorageAny> make_standard_deviation(storage::ArrayStorageAny source,
                                                         std::span<const std::size_t> dims, double ddof);

}  // namespace kol::ops::reduce
