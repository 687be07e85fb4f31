// Accessors through which the joins (Concatenate, Stack) reach their inputs: a sequence of core
// array handles, each seen through its storage handle's cached dtype, shape and spec. An index at
// or beyond the count is a broken invariant.
#pragma once

#include <cstddef>
#include <span>

#include "kol/array/array.h"
#include "kol/util/assert.h"

namespace kol::util::arr_sequence {

using Arrays = std::span<const array::Array>;

inline std::size_t count(Arrays a) { return a.size(); }

inline const storage::ArrayStorageAny& storage(Arrays a, std::size_t i) {
  KOL_ASSERT(i < a.size(), "array {} of a sequence of {}", i, a.size());
  return a[i].storage();
}
inline const Dtype& dtype(Arrays a, std::size_t i) { return storage(a, i).dtype(); }
inline std::span<const std::uint64_t> shape(Arrays a, std::size_t i) { return storage(a, i).shape(); }
inline storage::ArraySpec spec(Arrays a, std::size_t i) { return storage(a, i).spec(); }

}  // namespace kol::util::arr_sequence
