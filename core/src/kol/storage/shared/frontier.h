// What an outer read in bands keeps of one band's evaluation for the next: the parts of its nodes'
// results that the next band's reads take again (a stencil's halo row, a roll's row above the
// band, the edge of a flipped band), so that each band computes each level's new rows only, not
// the whole cone of rows that its levels reach below it. A band of a deep chain then costs its own
// rows at every level, and a read in bands stays linear in the depth however far the halos reach.
//
// Trimming: a region that a band's plan computes of a node (a box), of which the frontier holds a
// prefix or a suffix along one dim (a held region containing it along every other dim), or all of
// it, is computed as the held parts copied and the rest read. The plan trims alike (`trim`, against
// the same held regions) and plans the reads of the rest alone, so that it counts exactly the reads
// that are made. The held bytes are a node's own results, and an element's bits depend only on its
// node's inputs and the element: a result assembled from held parts and a read of the rest is what
// a read of the whole region returns.
//
// Lifetimes: each held part is a copy of its own size in the frontier's one pooled buffer
// (`Frontier`), never a share of a larger result.
// A frontier lives within one read scope, whose root (held by the reader) keeps every node of its
// chain alive, and is cleared with it: a held region never meets another node at a reused address.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kol/storage/any.h"
#include "kol/storage/buf.h"
#include "kol/storage/region.h"
#include "kol/util/buf_pool.h"

namespace kol::storage {

// The regions held of each node (a frontier's, or those that a band's plan will compute).
class HeldRegions {
 public:
  std::span<const Region> of(const ArrayStorage* node) const {
    if (regions_.empty()) return {};
    const auto it = regions_.find(node);
    return it == regions_.end() ? std::span<const Region>{} : std::span<const Region>(it->second);
  }
  void add(const ArrayStorage* node, std::span<const IndexRange> region) {
    regions_[node].push_back(Region::from(region));
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  // Holds nothing, keeping each node's list for the next band (whose nodes are these again), so
  // that bands after the first allocate none of it.
  void clear() noexcept {
    for (auto& [node, regions] : regions_) regions.clear();
    count_ = 0;
  }
  // Holds nothing and keeps nothing (a read scope's end: its nodes are not the next one's).
  void release() noexcept {
    regions_.clear();
    count_ = 0;
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [node, regions] : regions_) {
      for (const Region& r : regions) f(node, r);
    }
  }

 private:
  std::unordered_map<const ArrayStorage*, std::vector<Region>> regions_;
  std::size_t count_ = 0;
};

// A read of a region cut down by held regions: the parts taken from them (each inside the held
// region `from` of the node's list) and the rest, a box (empty when the parts cover the region).
struct Trimmed {
  struct Part {
    Region region;
    std::size_t from;
  };
  InlineVec<Part, 2> parts;
  Region rest;
};
// The read of `region` trimmed by `held` (a node's held regions): none when no held region holds
// all of it, a prefix or a suffix of it along one dim.
std::optional<Trimmed> trim(std::span<const Region> held, std::span<const IndexRange> region);

// The held parts of one band's evaluation, for the next band: all in one buffer of the read's
// pool, kept from band to band, so that a band's hundreds of parts (a row or two of each level)
// are not hundreds of small allocations, nor one new one a band, living among the large buffers
// of the levels (which the C library's heap could then not reuse, growing by a level's buffers a
// band).
class Frontier {
 public:
  // A held part's bytes, dense and stepping forwards.
  struct Part {
    std::span<const std::byte> bytes;
    const Strides& strides;
  };
  const HeldRegions& regions() const { return regions_; }
  bool empty() const { return regions_.empty(); }
  std::size_t bytes() const { return used_; }
  // Room for `bytes` of parts (each padded to `padded`); drops what was held.
  void reserve(std::size_t bytes, BufferPool& pool);
  // The padded size of a part of `bytes`.
  static std::size_t padded(std::size_t bytes) { return (bytes + kPartAlign - 1) / kPartAlign * kPartAlign; }
  // The held result of `node` over the `i`th of its held regions.
  Part part(const ArrayStorage* node, std::size_t i) const;
  // Holds a copy of the result of `node` over `region` (of `extents`, laid out in `order`), whose
  // bytes are `src` with strides `src_strides`; false (nothing held) where the room is full.
  bool hold(const ArrayStorage* node, std::span<const IndexRange> region, std::span<const std::byte> src,
            std::span<const std::size_t> src_strides, const Dtype& dtype, std::span<const std::uint8_t> order);
  // Holds nothing; keeps its lists, as `HeldRegions::clear` does, and its buffer, which the next
  // band's parts take (a frontier and the one gathered beside it swap at every band).
  void clear() noexcept {
    regions_.clear();
    for (auto& [node, parts] : parts_) parts.clear();
    used_ = 0;
  }

 private:
  static constexpr std::size_t kPartAlign = 64;
  struct Held {
    std::size_t offset;
    std::size_t len;
    Strides strides;
  };
  HeldRegions regions_;  // each node's list in the order of `parts_`'s
  std::unordered_map<const ArrayStorage*, std::vector<Held>> parts_;
  std::optional<PoolBuf> room_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace kol::storage
