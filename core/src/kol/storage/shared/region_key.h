// The key of a region of a node in the read memo and the read plan: the node (the storage a handle
// holds) and the region, hashed together; lookups take a view of the key, without copying the
// region. The holder of a key keeps the node alive (an entry holds a handle, a plan the root), so
// a key never meets another node at a reused address.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/storage/region.h"

namespace kol::storage {

class ArrayStorage;

struct Key {
  const ArrayStorage* held;
  Region region;
};

struct KeyView {
  const ArrayStorage* held;
  std::span<const IndexRange> region;
};

// The node's address and each bound of the region, mixed in one after the other.
inline std::size_t key_hash(const ArrayStorage* held, std::span<const IndexRange> region) {
  const auto mix = [](std::uint64_t h, std::uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2)); };
  std::uint64_t h = reinterpret_cast<std::uintptr_t>(held);
  for (const IndexRange& r : region) h = mix(mix(h, r.begin), r.end);
  return static_cast<std::size_t>(h);
}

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

}  // namespace kol::storage
