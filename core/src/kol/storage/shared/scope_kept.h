// The results kept for a whole read scope, which later pieces of an outer read take instead of
// computing them again:
// - A broadcast view reads its operand over the same collapsed region for every piece (every row
//   band of `a - a.mean(dim=0)` asks for the column means again), so the first read of such a
//   (node, region) is kept, and later reads of that exact region take its bytes.
// - A storage that computes in cells (a reduction's, `ArrayStorage::computed_cell`) is read cell by
//   cell where a read cuts them: each cell is kept under its own region, so that the pieces inside
//   it (the four columns of each piece of `x - x.mean(dim=0, keepdim=True)` over narrow blocks, in
//   a cell of 512 columns) take their parts of one computation of it.
// - Where a piece's reads spread as they go down a chain (a roll's wrap, a stencil's halo), every
//   piece computes the spread again: the outer read then computes the root in bands of its rows
//   (its whole region where that fits), each band once and kept here while its pieces take their
//   parts (storage/shared/read_memo.h). Where the spread covers a node's whole shape, the plan that
//   finds it (read_plan.h) keeps the node's whole result here, and every later read of the node
//   takes its part.
// What the kept results hold is counted as the buffers they hold (a result kept in a pooled
// buffer lent for a larger region is first copied into one that fits it, `fit_kept`), plus
// `kEntryBytes` for each entry's own records, so that a chain whose every step keeps a result per
// piece (the row maxima of `x - kol.max(x, dim=1, keepdim=True)`) stays within the bound
// whatever its depth. At most `kScopeBytes` are kept at once: the kept results of broadcast
// operands that have waited longest since they were last asked for go first to make room for a
// new one (a region that every piece asks stays; the row band of one piece, which no later piece
// asks, goes); a result larger than the room left by the spans passes unkept. Each entry holds a
// handle of its node, so its key never meets another node.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>

#include "kol/storage/any.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/region_key.h"

namespace kol::storage {

class ScopeKept {
 public:
  // What the kept results of one scope hold at most: each is one collapsed region per piece, so a
  // few suffice.
  static constexpr std::size_t kScopeBytes = std::size_t{32} << 20;
  // What one kept entry's records take beside its buffer, counted against `kScopeBytes`.
  static constexpr std::size_t kEntryBytes = 256;

  // Whether the result of (held, region) is kept; a kept one counts as just asked for.
  bool holds(const ArrayStorage& held, std::span<const IndexRange> region) const;
  // Another holder of the kept result of (storage, region), or none; a kept one counts as just
  // asked for.
  std::optional<StridedBuf> take(const ArrayStorageAny& storage, std::span<const IndexRange> region) const;
  // Keeps `buf` (a pooled or shared result), in a buffer that fits it, when it fits the room the
  // spans leave, and returns a holder of it; else `buf`.
  Result<StridedBuf> keep(const ArrayStorageAny& storage, std::span<const IndexRange> region, StridedBuf buf,
                          BufferPool& pool);
  // A kept result of the storage `held` over a region that holds `region` (a node kept whole, a
  // root computed over the whole of an outer read), or none.
  struct Span {
    ArrayStorageAny storage;
    Region region;
    StridedBuf buf;  // the Shared form
    std::size_t bytes;  // as counted against `kScopeBytes`
  };
  const Span* covering(const ArrayStorage& held, std::span<const IndexRange> region) const {
    if (spans_.empty()) return nullptr;
    const auto it = spans_.find(&held);
    if (it == spans_.end() || !region_contains(it->second.region.span(), region)) return nullptr;
    return &it->second;
  }
  // Bytes that more spans may take (the entries make room for them).
  std::size_t room() const { return kScopeBytes - span_bytes_; }
  // Keeps a share of `shared`, the result of `storage` over `region` (of `bytes`), when it fits the
  // room and the storage has no span kept yet; returns whether it did.
  bool keep_span(const ArrayStorageAny& storage, std::span<const IndexRange> region, const StridedBuf& shared,
                 std::size_t bytes);
  // Lets go of the span kept for `held`, if any (the band of an outer read that its pieces passed).
  void drop_span(const ArrayStorage& held) noexcept;
  // Bytes held by the kept results now, and at most since the scope's context was made (tests).
  std::size_t held_bytes() const { return bytes_; }
  bool empty() const { return recency_.empty() && spans_.empty(); }
  std::size_t peak_bytes() const { return peak_bytes_; }
  void clear() noexcept {
    entries_.clear();
    recency_.clear();
    spans_.clear();
    bytes_ = 0;
    span_bytes_ = 0;
  }

 private:
  // The kept results of broadcast operands, most recently asked for first.
  struct Entry {
    Key key;
    ArrayStorageAny storage;
    StridedBuf buf;  // the Shared form
    std::size_t bytes;
  };
  using Recency = std::list<Entry>;
  // Frees the entries asked for longest ago until `bytes` more fit.
  void make_room(std::size_t bytes) noexcept;
  void count(std::size_t bytes) {
    bytes_ += bytes;
    peak_bytes_ = std::max(peak_bytes_, bytes_);
  }
  Recency::iterator find(const ArrayStorage& held, std::span<const IndexRange> region) const;

  mutable Recency recency_;
  std::unordered_map<Key, Recency::iterator, KeyHash, KeyEq> entries_;
  std::unordered_map<const ArrayStorage*, Span> spans_;
  std::size_t bytes_ = 0;
  std::size_t span_bytes_ = 0;
  std::size_t peak_bytes_ = 0;
};

}  // namespace kol::storage
