// Casts: the lazy node that presents a source converted to another element type, and the table of
// the pairs that have one. `Cast<S, D>` is the unary node over the typed view of S with
// `CastKernel<D>` under the name "Cast"; the values follow the rules of convert.h. There is a node
// type for each of the 160 pairs of two different kinds that `kCastSupported` admits: an array
// cast to its own dtype needs no node (callers return it unchanged).
//
// `make_cast` is the one builder of cast nodes; the binding layer calls it through the pair table
// and never instantiates a node itself.
#pragma once

#include <array>
#include <optional>

#include "kol/ops/cast/convert.h"
#include "kol/ops/cast/convert_block.h"
#include "kol/ops/elementwise/op1.h"
#include "kol/storage/any.h"

namespace kol::ops::cast {

template <ElementType D>
struct CastKernel {
  template <class S>
  static constexpr bool kBitCopy = Integer<S> && Integer<D> && sizeof(S) == sizeof(D);

  template <class S>
  [[gnu::always_inline]] D operator()(S x) const {
    return convert<D>(x);
  }

  template <std::size_t G, class S>
    requires kHasBlockConvert<S, D>
  [[gnu::always_inline]] void block(const S* in, D* out) const {
    convert_block<D, G>(in, out);
  }
};

template <ElementType S, ElementType D>
using Cast = Op1<IntoTypeOf<S>, CastKernel<D>, "Cast">;

// Whether a (source, target) pair of kinds has a cast node: supported and not the identity.
constexpr bool has_cast_node(ScalarKind source, ScalarKind target) {
  return source != target && cast_supported(rank_of(source), rank_of(target));
}

// The cast of `source` (whose dtype must be the natural dtype of `source_kind`) to `target`, boxed;
// nullopt for a pair without a node (refused, or the identity).
using CastBuilder = storage::ArrayStorageAny (*)(storage::ArrayStorageAny);
using CastRow = std::array<CastBuilder, kNumScalarKinds>;

// The builders of one source kind, indexed by target kind (null where there is no node). Defined
// once per source kind, each in its own translation unit.
template <ElementType S>
const CastRow& cast_row();

std::optional<storage::ArrayStorageAny> make_cast(storage::ArrayStorageAny source, ScalarKind target);

}  // namespace kol::ops::cast
