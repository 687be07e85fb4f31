// The key of a region of a node in the read memo and the read plan: the node (the storage a handle
// holds) and the region, hashed together; lookups take a view of the key, without copying the
// region. The holder of a key keeps the node alive (an entry holds a handle, a plan the root), so
// a key never meets another node at a reused address.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/util/inline_vec.h"

namespace kol::storage {

class ArrayStorage;

using Region = InlineVec<IndexRange, NDIM_MAX>;

struct Key {
  const ArrayStorage* held;
  Region region;
};

struct KeyView {
  const ArrayStorage* held;
  std::span<const IndexRange> region;
};

std::size_t key_hash(const ArrayStorage* held, std::span<const IndexRange> region);

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const Key& k) const { return key_hash(k.held, k.region.span()); }
  std::size_t operator()(const KeyView& k) const { return key_hash(k.held, k.region); }
};

struct KeyEq {
  using is_transparent = void;
  static bool eq(const ArrayStorage* h1, std::span<const IndexRange> r1, const ArrayStorage* h2,
                 std::span<const IndexRange> r2) {
    return h1 == h2 && std::ranges::equal(r1, r2);
  }
  bool operator()(const Key& a, const Key& b) const { return eq(a.held, a.region.span(), b.held, b.region.span()); }
  bool operator()(const KeyView& a, const Key& b) const { return eq(a.held, a.region, b.held, b.region.span()); }
  bool operator()(const Key& a, const KeyView& b) const { return eq(a.held, a.region.span(), b.held, b.region); }
};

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
