// The results kept for a whole read scope: a broadcast view reads its operand over the same
// collapsed region for every piece of an outer read (every row band of `a - a.mean(dim=0)` asks
// for the column means again), so the first read of such a (node, region) is kept until the scope
// ends and later pieces read its bytes. At most `kScopeBytes` are kept at once; a result past that
// passes unkept. Each entry holds a handle of its node, so its key never meets another node.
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
  void clear() noexcept {
    entries_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    ArrayStorageAny storage;
    StridedBuf buf;  // the Shared form
  };
  std::unordered_map<Key, Entry, KeyHash, KeyEq> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace kol::storage
