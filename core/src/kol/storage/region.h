// Regions: a box of one index range per dim (`Region` holds one inline, a span of ranges views
// one), and the helpers that every reader of regions shares. Pure functions of their arguments;
// none checks a region against a shape (check_get_range does, kol/dimension.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/util/inline_vec.h"

namespace kol::storage {

using Region = InlineVec<IndexRange, NDIM_MAX>;

// Elements of a region of a real array (no overflow: its bytes were sized when it was made).
inline std::uint64_t region_elements(std::span<const IndexRange> region) {
  std::uint64_t n = 1;
  for (const IndexRange& r : region) n *= r.len();
  return n;
}

inline bool region_empty(std::span<const IndexRange> region) {
  return std::ranges::any_of(region, [](const IndexRange& r) { return r.begin == r.end; });
}

inline bool region_contains(std::span<const IndexRange> outer, std::span<const IndexRange> inner) {
  if (outer.size() != inner.size()) return false;
  for (std::size_t d = 0; d < outer.size(); ++d) {
    if (inner[d].begin < outer[d].begin || inner[d].end > outer[d].end) return false;
  }
  return true;
}

inline bool regions_overlap(std::span<const IndexRange> a, std::span<const IndexRange> b) {
  for (std::size_t d = 0; d < a.size(); ++d) {
    if (std::max(a[d].begin, b[d].begin) >= std::min(a[d].end, b[d].end)) return false;
  }
  return true;
}

// Whether two regions overlap or meet at a face, an edge or a corner.
inline bool regions_touch(std::span<const IndexRange> a, std::span<const IndexRange> b) {
  for (std::size_t d = 0; d < a.size(); ++d) {
    if (std::max(a[d].begin, b[d].begin) > std::min(a[d].end, b[d].end)) return false;
  }
  return true;
}

}  // namespace kol::storage
