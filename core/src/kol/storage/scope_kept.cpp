/*
 * Stores results under their exact (node, region) in `entries_` and at most one covering region
 * per node in `spans_`, both charged to the single count `bytes_`. Results go out as shares, so
 * the stored holder stays in place for later reads.
 */
#include "kol/storage/scope_kept.h"

namespace kol::storage {

std::optional<StridedBuf> ScopeKept::take(const ArrayStorageAny& storage, std::span<const IndexRange> region) const {
  const auto it = entries_.find(KeyView{&storage.storage(), region});
  if (it == entries_.end()) return std::nullopt;
  return it->second.buf.share();
}

StridedBuf ScopeKept::keep(const ArrayStorageAny& storage, std::span<const IndexRange> region, StridedBuf buf) {
  if (!buf.is_pooled() && !buf.is_shared()) return buf;
  const std::size_t bytes = static_cast<std::size_t>(region_elements(region)) * storage.dtype().itemsize();
  // `bytes_` never passes `kScopeBytes`, so this subtraction cannot wrap.
  if (bytes > kScopeBytes - bytes_) return buf;
  StridedBuf shared = std::move(buf).into_shared();
  // Taken before `shared` is moved into the entry.
  StridedBuf view = shared.share();
  entries_.emplace(Key{&storage.storage(), Region::from(region)}, Entry{storage, std::move(shared)});
  bytes_ += bytes;
  return view;
}

void ScopeKept::keep_span(const ArrayStorageAny& storage, std::span<const IndexRange> region, const StridedBuf& shared,
                          std::size_t bytes) {
  if (bytes > kScopeBytes - bytes_ || spans_.contains(&storage.storage())) return;
  spans_.emplace(&storage.storage(), Span{storage, Region::from(region), shared.share()});
  bytes_ += bytes;
}

}  // namespace kol::storage
