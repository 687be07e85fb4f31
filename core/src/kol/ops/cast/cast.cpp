/*
 * Looks up a cast node's builder by source and target kind, then moves the source into it.
 */
#include "kol/ops/cast/cast.h"

namespace kol::ops::cast {

std::optional<storage::ArrayStorageAny> make_cast(storage::ArrayStorageAny source, ScalarKind target) {
  const Dtype& dtype = source.dtype();
  // Rejected pairs, such as f32 to f32, have null row entries that must not be called below.
  if (!dtype.is_plain_scalar() || !has_cast_node(dtype.scalar_kind(), target)) return std::nullopt;
  const CastBuilder build = visit(dtype.scalar_kind(), [&](auto ty) {
    return cast_row<typename decltype(ty)::type>()[static_cast<std::size_t>(target)];
  });
  return build(std::move(source));
}

}  // namespace kol::ops::cast
