// The results kept for a whole read scope, which later pieces of an outer read take instead of
// computing them again:
// - A broadcast view reads its operand over the same collapsed region for every piece (every row
//   band of `a - a.mean(dim=0)` asks for the column means again), so the first read of such a
//   (node, region) is kept, and later reads of that exact region take its bytes.
// - Where a piece's reads spread as they go down a chain (a roll's wrap, a stencil's halo), every
//   piece computes the spread again: the outer read then computes the root over its whole region,
//   once, when that fits here, and every piece takes its part (storage/read_memo.h). Else, where
//   the spread covers a node's whole shape, the plan that finds it (read_plan.h) keeps the node's
//   whole result here, and every later read of the node takes its part. Only a node whose bits do
//   not depend on the region it is read with is kept so.
// At most `kScopeBytes` are kept at once; a result past that passes unkept. Each entry holds a
// handle of its node, so its key never meets another node.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>

#include "kol/storage/any.h"
#include "kol/storage/region_key.h"

namespace kol::storage {

class ScopeKept {
 public:
  // What the kept results of one scope hold at most: each is one collapsed region per piece, so a
  // few suffice.
  static constexpr std::size_t kScopeBytes = std::size_t{32} << 20;

  bool holds(const ArrayStorage& held, std::span<const IndexRange> region) const {
    return entries_.contains(KeyView{&held, region});
  }
  // Another holder of the kept result of (storage, region), or none.
  std::optional<StridedBuf> take(const ArrayStorageAny& storage, std::span<const IndexRange> region) const;
  // Keeps `buf` (a pooled or shared result) when it fits and returns a holder of it; else `buf`.
  StridedBuf keep(const ArrayStorageAny& storage, std::span<const IndexRange> region, StridedBuf buf);
  // A kept result of the storage `held` over a region that holds `region` (a node kept whole, a
  // root computed over the whole of an outer read), or none.
  struct Span {
    ArrayStorageAny storage;
    Region region;
    StridedBuf buf;  // the Shared form
  };
  const Span* covering(const ArrayStorage& held, std::span<const IndexRange> region) const {
    if (spans_.empty()) return nullptr;
    const auto it = spans_.find(&held);
    if (it == spans_.end() || !region_contains(it->second.region.span(), region)) return nullptr;
    return &it->second;
  }
  // Bytes that more kept results may take.
  std::size_t room() const { return kScopeBytes - bytes_; }
  // Keeps a share of `shared`, the result of `storage` over `region` (of `bytes`), when it fits and
  // the storage has no span kept yet.
  void keep_span(const ArrayStorageAny& storage, std::span<const IndexRange> region, const StridedBuf& shared,
                 std::size_t bytes);
  void clear() noexcept {
    entries_.clear();
    spans_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    ArrayStorageAny storage;
    StridedBuf buf;  // the Shared form
  };
  std::unordered_map<Key, Entry, KeyHash, KeyEq> entries_;
  std::unordered_map<const ArrayStorage*, Span> spans_;
  std::size_t bytes_ = 0;
};

}  // namespace kol::storage
