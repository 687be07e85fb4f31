/*
 * Keeps read results for one scope in two stores that share a single byte budget. Broadcast
 * results sit in a list ordered by last use, with a hash map from key to list position; spans sit
 * in a map of their own, one per node, and leave only through `drop_span` or `clear`. `bytes_`
 * counts both stores and `span_bytes_` the spans alone, so additions check `room()`, evict
 * entries, then count the new bytes.
 */
#include "kol/storage/region.h"
#include "kol/storage/shared/scope_kept.h"

namespace kol::storage {

// A hit moves the entry to the front. `splice` relinks the list node without moving it, so the
// iterators stored in `entries_` stay valid.
ScopeKept::Recency::iterator ScopeKept::find(const ArrayStorage& held, std::span<const IndexRange> region) const {
  const auto it = entries_.find(KeyView{&held, region});
  if (it == entries_.end()) return recency_.end();
  recency_.splice(recency_.begin(), recency_, it->second);
  return it->second;
}

bool ScopeKept::holds(const ArrayStorage& held, std::span<const IndexRange> region) const {
  return find(held, region) != recency_.end();
}

std::optional<StridedBuf> ScopeKept::take(const ArrayStorageAny& storage, std::span<const IndexRange> region) const {
  const auto it = find(storage.storage(), region);
  if (it == recency_.end()) return std::nullopt;
  return it->buf.share();
}

// Callers first check that `bytes` is at most `room()`: spans are not evicted here, so emptying
// the list must be enough. The map entry goes before the list node, whose key the erase reads.
void ScopeKept::make_room(std::size_t bytes) noexcept {
  while (!recency_.empty() && bytes > kScopeBytes - bytes_) {
    bytes_ -= recency_.back().bytes;
    entries_.erase(recency_.back().key);
    recency_.pop_back();
  }
}

Result<StridedBuf> ScopeKept::keep(const ArrayStorageAny& storage, std::span<const IndexRange> region, StridedBuf buf,
                                   BufferPool& pool) {
  if (!buf.is_pooled() && !buf.is_shared()) return buf;
  // What the kept copy would hold at least: a result that cannot fit goes back as it came, uncopied.
  const std::size_t own_bytes = static_cast<std::size_t>(region_elements(region)) * storage.dtype().itemsize();
  if (std::min(own_bytes, buf.held_bytes()) + kEntryBytes > room()) return buf;
  const Extents extents = region_extents(region);
  KOL_ASSIGN_OR_RETURN(StridedBuf fitted,
                       fit_kept(std::move(buf), extents.span(), storage.dtype(), storage.spec().layout_order(), pool));
  const std::size_t bytes = fitted.held_bytes() + kEntryBytes;
  // Checked again because the fitted buffer's real size may exceed the estimate above. With 20 MiB
  // of spans the room is 12 MiB, whatever the entries hold.
  if (bytes > room()) return fitted;
  make_room(bytes);
  StridedBuf shared = std::move(fitted).into_shared();
  // The caller's share is taken before `shared` is moved into the entry.
  StridedBuf view = shared.share();
  recency_.push_front(Entry{Key{&storage.storage(), Region::from(region)}, storage, std::move(shared), bytes});
  entries_.emplace(recency_.front().key, recency_.begin());
  count(bytes);
  return view;
}

bool ScopeKept::keep_span(const ArrayStorageAny& storage, std::span<const IndexRange> region, const StridedBuf& shared,
                          std::size_t bytes) {
  // A caller's figure below what the buffer holds is raised to it, so the budget is not
  // undercounted.
  bytes = std::max(bytes, shared.held_bytes());
  if (bytes > room() || spans_.contains(&storage.storage())) return false;
  make_room(bytes);
  spans_.emplace(&storage.storage(), Span{storage, Region::from(region), shared.share(), bytes});
  span_bytes_ += bytes;
  count(bytes);
  return true;
}

void ScopeKept::drop_span(const ArrayStorage& held) noexcept {
  const auto it = spans_.find(&held);
  if (it == spans_.end()) return;
  // `keep_span` added the bytes to both totals, so both give them back; the peak stays.
  span_bytes_ -= it->second.bytes;
  bytes_ -= it->second.bytes;
  spans_.erase(it);
}

}  // namespace kol::storage
