// `ReductionRow<Args...>`: the builder table of one reduction, as every reduction registers: its
// name (as its refusal gives it) and one builder per source element kind, null where the
// operation does not serve that kind. A builder takes the source (whose dtype is the natural
// dtype of the row's kind) and the reduction's own arguments: the reduced dims (`DimsRow`), with
// ddof for the variances (`DdofRow`), or the one dim of the arg reductions (`DimRow`); and the
// element types each row serves, as its builders and the binding's dispatch tables take them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "kol/dtype.h"
#include "kol/error.h"
#include "kol/numeric.h"
#include "kol/ops/element_class.h"
#include "kol/storage/any.h"

namespace kol::ops::reduce {

// UnsupportedDtype "Op {} does not support operands with dtypes [{}]".
[[gnu::cold, gnu::noinline]] Error unsupported_reduction(const char* op, const Dtype& dtype);

template <class... Args>
struct ReductionRow {
  using Builder = Result<storage::ArrayStorageAny> (*)(storage::ArrayStorageAny, Args...);

  const char* name;
  std::array<Builder, kNumScalarKinds> builders;

  // The node over `source`; refused (UnsupportedDtype) for a kind without a builder or a dtype
  // that is not a plain scalar.
  Result<storage::ArrayStorageAny> operator()(storage::ArrayStorageAny source, Args... args) const {
    const Dtype& dtype = source.dtype();
    const Builder build = dtype.is_plain_scalar() ? builders[static_cast<std::size_t>(dtype.scalar_kind())] : nullptr;
    if (build == nullptr) return std::unexpected(unsupported_reduction(name, dtype));
    return build(std::move(source), std::move(args)...);
  }
};

using DimsRow = ReductionRow<std::span<const std::size_t>>;
using DdofRow = ReductionRow<std::span<const std::size_t>, double>;
using DimRow = ReductionRow<std::size_t>;

// The element types a row serves: every type (Sum, Mean, Variance, StandardDeviation); all but
// bool (Product); the types with an order, all but the complex ones (Min, Max, ArgMin, ArgMax);
// bool only (All, Any, whose callers cast first).
template <class T>
struct ServesAll : std::true_type {};
template <class T>
struct ServesProduct : std::bool_constant<!std::is_same_v<T, Bool>> {};
template <class T>
struct ServesOrdered : std::bool_constant<!ComplexFloat<T>> {};
template <class T>
struct ServesBool : std::bool_constant<std::is_same_v<T, Bool>> {};

}  // namespace kol::ops::reduce
