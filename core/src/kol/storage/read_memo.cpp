#include "kol/storage/read_memo.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "kol/storage/chain_walk.h"
#include "kol/storage/params.h"
#include "kol/util/inline_vec.h"

namespace kol::storage {

namespace {

// A few dozen distinct operand regions cover the pieces of any one read (the pieces of a grid
// repeat the same ranges along each dim), so that many entries are reserved up front. A chain that
// names many nodes more than once (`x = x + x`, repeated) keeps one entry per such node and
// region: past the entry bound every further node would be computed once per path again, which
// doubles the work at every level, so the bound on entries is generous and the byte bound is what
// keeps the kept results far below the size of the outputs that need them.
constexpr std::size_t kReservedEntries = 64;
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
// Share scopes nest once per reduction or broadcast between elementwise evaluations.
constexpr std::size_t kLevelsReserved = 16;

using Region = InlineVec<IndexRange, NDIM_MAX>;

StridedBuf view_of(const StridedBuf& kept) { return StridedBuf::read_only(kept.data(), kept.strides()); }

// The storages held by handles that the chain under `root` reaches along more than one path and
// whose results are worth keeping.
std::vector<const ArrayStorage*> repeated_nodes(const ArrayStorage& root) {
  std::vector<const ArrayStorage*> repeated;
  walk_chain(
      root, [](const ArrayStorage&) { return true; },
      [&](const ArrayStorageAny& handle) {
        const ArrayStorage* held = &handle.storage();
        if (handle.as_compact() == nullptr && (handle.spec().flags() & SPEC_FLAG_DIRECT) == 0 &&
            std::ranges::find(repeated, held) == repeated.end()) {
          repeated.push_back(held);
        }
      });
  return repeated;
}

}  // namespace

class ReadMemo final : public ReadContext::Memo {
 public:
  ReadMemo() {
    entries_.reserve(kReservedEntries);
    levels_.reserve(kLevelsReserved);
  }

  const StridedBuf* find(const ArrayStorageAny& storage, std::span<const IndexRange> region) const {
    for (const Entry& e : entries_) {
      if (e.storage.same(storage) && std::ranges::equal(e.region.span(), region)) return &e.buf;
    }
    return nullptr;
  }

  // Keeps `buf` until the end of share level `level` (0: of the memo scope) and returns a view of
  // it, or returns `buf` itself when the memo is full.
  StridedBuf keep(const ArrayStorageAny& storage, std::span<const IndexRange> region, StridedBuf buf,
                  std::size_t level) {
    const std::size_t bytes = buf.data().size();
    if (entries_.size() == kMaxEntries || bytes > kMaxBytes - bytes_) return buf;
    bytes_ += bytes;
    entries_.push_back(Entry{storage, Region::from(region), std::move(buf), level});
    return view_of(entries_.back().buf);
  }

  // The innermost open share level (1 for the outermost), 0 when none is open.
  std::size_t level() const { return levels_.size(); }
  bool joins(std::span<const IndexRange> region) const {
    return !levels_.empty() && std::ranges::equal(levels_.back().span(), region);
  }
  void open_level(std::span<const IndexRange> region) { levels_.push_back(Region::from(region)); }
  void close_level() noexcept {
    if (levels_.empty()) return;  // the memo scope ended first and dropped everything
    const std::size_t level = levels_.size();
    drop_if([level](const Entry& e) { return e.level == level; });
    levels_.pop_back();
  }

  // Ends a read scope. The chain analysis stays: it depends only on the (immutable) chain, and the
  // next read of the same root reuses it.
  void clear() noexcept override {
    drop_if([](const Entry&) { return true; });
    levels_.clear();
  }

  // The held storages whose results are kept within a share level, as `read_shared` keeps decodes:
  // those of the chain under `root`, found once per root. Holding the root keeps every listed
  // storage alive, so no entry can meet another storage at a reused address.
  void analyse(const ArrayStorage& root) {
    const auto* handle = dynamic_cast<const ArrayStorageAny*>(&root);
    if (handle != nullptr && analysed_ && analysed_->same(*handle)) return;
    repeated_ = repeated_nodes(root);
    if (handle != nullptr) {
      analysed_ = *handle;
    } else {
      analysed_.reset();
    }
  }
  bool repeated(const ArrayStorage& held) const { return std::ranges::find(repeated_, &held) != repeated_.end(); }

 private:
  struct Entry {
    ArrayStorageAny storage;
    Region region;
    StridedBuf buf;
    std::size_t level;
  };

  template <class Pred>
  void drop_if(Pred pred) noexcept {
    for (const Entry& e : entries_) {
      if (pred(e)) bytes_ -= e.buf.data().size();
    }
    std::erase_if(entries_, pred);
  }

  std::vector<Entry> entries_;  // grows past its reserve only for chains that name many nodes twice
  std::vector<Region> levels_;  // the regions of the open share levels, innermost last
  std::vector<const ArrayStorage*> repeated_;  // few: the nodes a chain names more than once
  std::optional<ArrayStorageAny> analysed_;    // the root that `repeated_` lists the nodes of
  std::size_t bytes_ = 0;
};

namespace {

ReadMemo& memo_of(ReadContext& ctx) {
  std::unique_ptr<ReadContext::Memo>& slot = ctx.memo_slot();
  if (!slot) slot = std::make_unique<ReadMemo>();
  return static_cast<ReadMemo&>(*slot);  // the storage layer is the only one to fill the slot
}

bool is_repeated(ReadContext& ctx, const ArrayStorageAny& storage) {
  const std::unique_ptr<ReadContext::Memo>& slot = ctx.memo_slot();
  return slot && static_cast<const ReadMemo&>(*slot).repeated(storage.storage());
}

// The kept result of (storage, region) as a view, or a new read without destination, kept until
// the end of share level `level` (0: of the read scope) when it is pooled.
Result<StridedBuf> read_through(ReadMemo& memo, const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                ReadContext& ctx, std::size_t level) {
  if (const StridedBuf* kept = memo.find(storage, region)) return view_of(*kept);
  KOL_ASSIGN_OR_RETURN(StridedBuf buf, storage.read_data(region, ctx, nullptr));
  if (!buf.is_pooled()) return buf;
  return memo.keep(storage, region, std::move(buf), level);
}


}  // namespace

ChainReadScope::ChainReadScope(ReadContext& ctx, const ArrayStorage& root)
    : ChainReadScope(ctx, root, !ctx.in_read_scope()) {}

ChainReadScope::ChainReadScope(ReadContext& ctx, const ArrayStorage& root, bool outermost) : scope_(ctx) {
  if (outermost) memo_of(ctx).analyse(root);
}

Result<StridedBuf> read_memoized(const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                 ReadContext& ctx) {
  if (!ctx.in_read_scope() || (storage.spec().flags() & SPEC_FLAG_DIRECT) != 0) {
    return storage.read_data(region, ctx, nullptr);
  }
  return read_through(memo_of(ctx), storage, region, ctx, 0);
}

ShareScope::ShareScope(ReadContext& ctx, std::span<const IndexRange> region) {
  if (!ctx.in_read_scope()) return;
  ReadMemo& memo = memo_of(ctx);
  if (memo.joins(region)) return;
  memo.open_level(region);
  opened_ = &memo;
}

ShareScope::~ShareScope() {
  if (opened_ != nullptr) opened_->close_level();
}

Result<StridedBuf> read_shared(const ArrayStorageAny& storage, std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out) {
  // Only decodes and nodes named more than once are worth keeping; any other read is cheap or
  // made once.
  if (!ctx.in_read_scope()) return storage.read_data(region, ctx, out);
  if (storage.as_compact() == nullptr && !is_repeated(ctx, storage)) return storage.read_data(region, ctx, out);
  ReadMemo& memo = memo_of(ctx);
  if (memo.level() == 0) return storage.read_data(region, ctx, out);
  if (out == nullptr) return read_through(memo, storage, region, ctx, memo.level());
  // A read into a destination copies kept bytes or decodes there; it leaves nothing to keep.
  const StridedBuf* kept = memo.find(storage, region);
  if (kept == nullptr) return storage.read_data(region, ctx, out);
  KOL_TRY(check_out_buf(out, storage.shape()));
  out->copy_from(kept->data(), kept->strides().span(), region_extents(region).span(), storage.dtype());
  return out->view_mut(0, out->strides());
}

}  // namespace kol::storage
