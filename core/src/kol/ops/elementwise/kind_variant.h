// `KindVariant<W>`: a variant with one alternative `W<T>` per element type T, in kind order
// (alternative k is W of kind k's type). It carries the per-type argument of a builder table whose
// builders take one (clamp bounds, tolerances): the caller fills the alternative of the row's
// kind, and the builder of that kind reads it.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "kol/element_type.h"

namespace kol::ops {

namespace detail {
template <template <class> class W, class = std::make_index_sequence<kind_count>>
struct KindVariantOf;
template <template <class> class W, std::size_t... I>
struct KindVariantOf<W, std::index_sequence<I...>> {
  using type = std::variant<W<element_type_at<I>>...>;
};
}  // namespace detail

template <template <class> class W>
using KindVariant = typename detail::KindVariantOf<W>::type;

}  // namespace kol::ops
