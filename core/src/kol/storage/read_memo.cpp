#include "kol/storage/read_memo.h"

#include <algorithm>
#include <vector>

#include "kol/storage/params.h"
#include "kol/util/inline_vec.h"

namespace kol::storage {

namespace {

// A few dozen distinct operand regions cover the pieces of any one read (the pieces of a grid
// repeat the same ranges along each dim); the byte bound keeps the kept results far below the
// size of the outputs that need them.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

class ReadMemo final : public ReadContext::Memo {
 public:
  ReadMemo() { entries_.reserve(kMaxEntries); }

  const StridedBuf* find(const ArrayStorageAny& storage, std::span<const IndexRange> region) const {
    for (const Entry& e : entries_) {
      if (e.storage.same(storage) && std::ranges::equal(e.region.span(), region)) return &e.buf;
    }
    return nullptr;
  }

  bool has_room(std::size_t bytes) const {
    return entries_.size() < kMaxEntries && bytes <= kMaxBytes - bytes_;
  }

  const StridedBuf& keep(const ArrayStorageAny& storage, std::span<const IndexRange> region, StridedBuf buf) {
    bytes_ += buf.data().size();
    entries_.push_back(Entry{storage, InlineVec<IndexRange, NDIM_MAX>::from(region), std::move(buf)});
    return entries_.back().buf;
  }

  void clear() noexcept override {
    entries_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    ArrayStorageAny storage;
    InlineVec<IndexRange, NDIM_MAX> region;
    StridedBuf buf;
  };
  std::vector<Entry> entries_;  // never grows past its reserve, so `keep` does not allocate
  std::size_t bytes_ = 0;
};

ReadMemo& memo_of(ReadContext& ctx) {
  std::unique_ptr<ReadContext::Memo>& slot = ctx.memo_slot();
  if (!slot) slot = std::make_unique<ReadMemo>();
  return static_cast<ReadMemo&>(*slot);  // the storage layer is the only one to fill the slot
}

StridedBuf view_of(const StridedBuf& kept) { return StridedBuf::read_only(kept.data(), kept.strides()); }

}  // namespace

Result<StridedBuf> read_memoized(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                 ReadContext& ctx) {
  if (!ctx.memo_enabled() || (storage.spec().flags() & SPEC_FLAG_DIRECT) != 0) {
    return storage.read_data(region, ctx, nullptr);
  }
  ReadMemo& memo = memo_of(ctx);
  if (const StridedBuf* kept = memo.find(storage, region)) return view_of(*kept);
  KOL_ASSIGN_OR_RETURN(StridedBuf buf, storage.read_data(region, ctx, nullptr));
  if (!buf.is_pooled() || !memo.has_room(buf.data().size())) return buf;
  return view_of(memo.keep(storage, region, std::move(buf)));
}

}  // namespace kol::storage
