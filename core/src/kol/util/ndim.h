// `NDIM_MAX`: the most dims a shape, a region or an iteration may have. Per-dim tables are sized
// by it and held inline.
#pragma once

#include <cstddef>

namespace kol {

inline constexpr std::size_t NDIM_MAX = 8;

}  // namespace kol
