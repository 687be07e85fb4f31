// The clamp nodes, and with them their loops.
#include "kol/ops/clamp/clamp.h"

#include <utility>
#include <variant>

#include "kol/element_type.h"
#include "kol/ops/clamp/kernels.h"
#include "kol/ops/elementwise/map.h"
#include "kol/util/assert.h"

namespace kol::ops::clamp {

namespace {

// Which bounds are present is tested once, here, and settled in the closure's type, so the
// closures make no such test per element.
template <Clampable T>
storage::ArrayStorageAny build_clamp(storage::ArrayStorageAny source, const AnyClampBounds& any) {
  const auto* bounds = std::get_if<ClampBounds<T>>(&any);
  KOL_ASSERT(bounds != nullptr, "clamp bounds of another element type");
  const auto& [min, max] = *bounds;
  KOL_ASSERT(min.has_value() || max.has_value(), "clamp node without a bound");
  auto view = IntoTypeOf<T>::make(std::move(source));
  KOL_ASSERT(view.has_value(), "clamp source: {}", view.error());
  // Moves the view into the node, so it may run only once; each path below returns straight from
  // its call.
  auto boxed = [&]<class F>(F closure) {
    using Source = IntoTypeOf<T>;
    return storage::ArrayStorageAny::make(Map<Source, F>(Op1<Source, F>(std::move(*view), closure)));
  };
  // Min is tested before max in the closure: with min 5 and max 2, element 3 gives 5 and element 9
  // gives 2.
  if (min && max) return boxed(ClampMinMax<T>{*min, *max});
  if (min) return boxed(ClampMinOnly<T>{*min});
  return boxed(ClampMaxOnly<T>{*max});
}

}  // namespace

// constinit has the table filled at compile time, so initialisers in other translation units can
// already index it.
constinit const ClampRow kClampRow = make_kind_table([](auto ty) -> ClampBuilder {
  using T = typename decltype(ty)::type;
  if constexpr (Clampable<T>) {
    return &build_clamp<T>;
  } else {
    return nullptr;
  }
});

}  // namespace kol::ops::clamp
