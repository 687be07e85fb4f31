// The definition of `make_clamp`, included only by the translation units that instantiate it.
#pragma once

#include <utility>

#include "kol/ops/clamp/clamp.h"
#include "kol/ops/clamp/kernels.h"
#include "kol/ops/elementwise/map.h"
#include "kol/util/assert.h"

namespace kol::ops::clamp {

template <class T>
storage::ArrayStorageAny make_clamp(storage::ArrayStorageAny source, std::optional<T> min, std::optional<T> max) {
  KOL_ASSERT(min.has_value() || max.has_value(), "clamp node without a bound");
  auto view = IntoTypeOf<T>::make(std::move(source));
  KOL_ASSERT(view.has_value(), "clamp source: {}", view.error());
  // The view is moved out on the call, so a second call would build a node over a moved-from
  // source.
  auto boxed = [&]<class F>(F closure) {
    using Source = IntoTypeOf<T>;
    return storage::ArrayStorageAny::make(Map<Source, F>(Op1<Source, F>(std::move(*view), closure)));
  };
  // The pair has to be tried before either bound alone, or one would be dropped: with min 10 and
  // max 20, 25 passes the lower test and becomes 20.
  if (min && max) return boxed(ClampMinMax<T>{*min, *max});
  if (min) return boxed(ClampMinOnly<T>{*min});
  return boxed(ClampMaxOnly<T>{*max});
}

}  // namespace kol::ops::clamp
