// The definition of `cast_row<S>`: instantiated by one translation unit per source kind, so that
// the 160 node types (and their 640 loops) build in parallel.
#pragma once

#include "kol/ops/cast/cast.h"
#include "kol/util/assert.h"

namespace kol::ops::cast {

template <ElementType S, ElementType D>
storage::ArrayStorageAny build_cast(storage::ArrayStorageAny source) {
  auto view = IntoTypeOf<S>::make(std::move(source));
  // The caller chose the row by the source's dtype.
  KOL_ASSERT(view.has_value(), "cast source: {}", view.error());
  return storage::ArrayStorageAny::make(Cast<S, D>(std::move(*view)));
}

template <ElementType S>
const CastRow& cast_row() {
  static constexpr CastRow row = [] {
    CastRow r{};
#define KOL_X(e, t, n)                                               \
  if constexpr (has_cast_node(kind_of<S>, ScalarKind::e)) {          \
    r[static_cast<std::size_t>(ScalarKind::e)] = &build_cast<S, t>;  \
  }
    KOL_FOR_EACH_SCALAR_KIND(KOL_X)
#undef KOL_X
    return r;
  }();
  return row;
}

}  // namespace kol::ops::cast

// Explicit instantiation of one source kind's row.
#define KOL_INSTANTIATE_CAST_ROW(T) template const ::kol::ops::cast::CastRow& ::kol::ops::cast::cast_row<T>();
