// Regions: a box of one index range per dim (`Region` holds one inline, a span of ranges views
// one), its extents (`Extents`, pointer-sized), and the helpers that every reader of regions
// shares. Pure functions of their arguments; none checks a region against a shape
// (check_get_range does, kol/dimension.h), and the two-region helpers take regions of one rank.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/util/inline_vec.h"

namespace kol::storage {

using Region = InlineVec<IndexRange, NDIM_MAX>;
using Extents = InlineVec<std::size_t, NDIM_MAX>;

// The region of every element of `shape`.
inline Region whole_region(std::span<const std::uint64_t> shape) {
  Region r;
  for (const std::uint64_t e : shape) r.push_back(IndexRange{0, e});
  return r;
}

// Whether `region` (of the shape's rank) is every element of `shape`.
inline bool region_is_whole(std::span<const std::uint64_t> shape, std::span<const IndexRange> region) {
  for (std::size_t d = 0; d < region.size(); ++d) {
    if (region[d].begin != 0 || region[d].end != shape[d]) return false;
  }
  return true;
}

// Region extents as pointer-sized values.
inline Extents region_extents(std::span<const IndexRange> region) {
  Extents e;
  for (const IndexRange& r : region) e.push_back(r.len());
  return e;
}

// Elements of a region of a real array (no overflow: its bytes were sized when it was made).
inline std::uint64_t region_elements(std::span<const IndexRange> region) {
  std::uint64_t n = 1;
  for (const IndexRange& r : region) n *= r.len();
  return n;
}

// Elements of a region as a double, for estimates that add many regions up.
inline double region_volume(std::span<const IndexRange> region) {
  double v = 1;
  for (const IndexRange& x : region) v *= static_cast<double>(x.len());
  return v;
}

// True when some range of the region is empty.
inline bool region_empty(std::span<const IndexRange> region) {
  return std::ranges::any_of(region, [](const IndexRange& r) { return r.begin == r.end; });
}

// Whether `inner` lies within `outer` (false for regions of different ranks).
inline bool region_contains(std::span<const IndexRange> outer, std::span<const IndexRange> inner) {
  if (outer.size() != inner.size()) return false;
  for (std::size_t d = 0; d < outer.size(); ++d) {
    if (inner[d].begin < outer[d].begin || inner[d].end > outer[d].end) return false;
  }
  return true;
}

// Whether two regions share an element.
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

// The offset in bytes of the first element of `inner` from that of `outer`, which holds it, in a
// buffer of `outer` with byte strides `strides`: where `inner` lies within the buffer, the origin
// of its window. Modular: a two's-complement (negative) stride steps backwards, and an element
// before the buffer's first wraps to past its end.
inline std::size_t sub_region_offset(std::span<const IndexRange> outer, std::span<const IndexRange> inner,
                                     std::span<const std::size_t> strides) {
  std::size_t offset = 0;
  for (std::size_t d = 0; d < inner.size(); ++d) {
    offset += static_cast<std::size_t>(inner[d].begin - outer[d].begin) * strides[d];
  }
  return offset;
}

// The smallest region that holds both `a` and `b`.
inline Region bounding_region(std::span<const IndexRange> a, std::span<const IndexRange> b) {
  Region r = Region::from(a);
  for (std::size_t d = 0; d < r.size(); ++d) r[d] = IndexRange{std::min(a[d].begin, b[d].begin), std::max(a[d].end, b[d].end)};
  return r;
}

}  // namespace kol::storage
