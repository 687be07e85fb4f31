// The clamp nodes as the binding layer reaches them: one builder table, indexed by the source's
// element kind (bool, the integers, f16, f32 and f64; null for the complex kinds). A builder takes
// a handle whose dtype is the natural dtype of the row's kind and the bounds already converted to
// that type (the alternative of that kind), and returns the closure node (`Map` over an `Op1` of
// the typed view and one of the three clamp closures). At least one bound is given; the caller
// has checked their order (the node stores them as they come). Nothing is read, nothing can fail.
#pragma once

#include <array>
#include <optional>

#include "kol/dtype.h"
#include "kol/ops/elementwise/kind_variant.h"
#include "kol/storage/any.h"

namespace kol::ops::clamp {

template <class T>
struct ClampBounds {
  std::optional<T> min;
  std::optional<T> max;
};
using AnyClampBounds = KindVariant<ClampBounds>;

using ClampBuilder = storage::ArrayStorageAny (*)(storage::ArrayStorageAny, const AnyClampBounds&);
using ClampRow = std::array<ClampBuilder, kNumScalarKinds>;

// Defined in clamp.cpp.
extern const ClampRow kClampRow;

}  // namespace kol::ops::clamp
