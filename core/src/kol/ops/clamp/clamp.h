// The clamp nodes as the binding layer reaches them: `make_clamp<T>` builds the closure node
// (`Map` over an `Op1` of the typed view and one of the three clamp closures) over a handle whose
// dtype is the natural dtype of T, with the bounds already converted to T. At least one bound is
// given; the caller has checked their order (the node stores them as they come). Nothing is read,
// nothing can fail.
#pragma once

#include <cstdint>
#include <optional>

#include "kol/numeric.h"
#include "kol/storage/any.h"

namespace kol::ops::clamp {

template <class T>
storage::ArrayStorageAny make_clamp(storage::ArrayStorageAny source, std::optional<T> min, std::optional<T> max);

// Instantiated in the family's translation units, one per group of element types.
#define KOL_CLAMP_TYPES(X)                                                                            \
  X(Bool) X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t) X(std::uint32_t) X(std::int32_t) \
  X(std::uint64_t) X(std::int64_t) X(f16) X(float) X(double)
#define KOL_CLAMP_EXTERN(T)                                                                           \
  extern template storage::ArrayStorageAny make_clamp<T>(storage::ArrayStorageAny, std::optional<T>, \
                                                         std::optional<T>);
KOL_CLAMP_TYPES(KOL_CLAMP_EXTERN)
#undef KOL_CLAMP_EXTERN

}  // namespace kol::ops::clamp
