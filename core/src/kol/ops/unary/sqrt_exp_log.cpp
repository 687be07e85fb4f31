// The square root, exponential and natural logarithm rows, and the logarithm with a base: the
// scaling closure over the logarithm node, boxed as a `Map`.
#include <utility>

#include "kol/ops/elementwise/map.h"
#include "kol/ops/unary/nodes.h"

namespace kol::ops {

template struct RowOf<NamedRows1, unary::SqrtKernel>;
template struct RowOf<NamedRows1, unary::ExpKernel>;
template struct RowOf<NamedRows1, unary::LnKernel>;

}  // namespace kol::ops

namespace kol::ops::unary {

std::optional<storage::ArrayStorageAny> make_log(storage::ArrayStorageAny source, std::optional<double> factor) {
  const Dtype& dtype = source.dtype();
  if (!dtype.is_plain_scalar()) return std::nullopt;
  if (!factor) return build_kind(kRow<LnKernel>, std::move(source));
  return visit(dtype.scalar_kind(), [&](auto ty) -> std::optional<storage::ArrayStorageAny> {
    using T = typename decltype(ty)::type;
    if constexpr (Float<T>) {
      auto view = IntoTypeOf<T>::make(std::move(source));
      KOL_ASSERT(view.has_value(), "log source: {}", view.error());
      // f16(double) rounds to f32 first: the factor's two roundings.
      const T f = static_cast<T>(*factor);
      using Ln = NamedNode1<LnKernel>::Of<T>;
      using Scaled = Op1<Ln, LogFactor<T>>;
      return storage::ArrayStorageAny::make(Map<Ln, LogFactor<T>>(Scaled(Ln(std::move(*view)), LogFactor<T>{f})));
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace kol::ops::unary
