#include "kol/storage/read_memo.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kol/storage/chain_walk.h"
#include "kol/storage/params.h"
#include "kol/util/cache_size.h"
#include "kol/util/inline_vec.h"

namespace kol::storage {

namespace {

// What the broadcast operands of one read keep (for the whole scope), apart from the bound of the
// evaluations' results: each is one collapsed region per piece, so a few suffice.
constexpr std::size_t kScopeBytes = std::size_t{32} << 20;
// The smallest piece an evaluation is split into, in bytes of its output: still runs of several
// hundred elements for the kernels.
constexpr std::size_t kMinPieceBytes = std::size_t{4} << 10;
// Share levels nest once per reduction or broadcast between elementwise evaluations.
constexpr std::size_t kLevelsReserved = 16;
// An entry's readers when none were counted: kept until its level ends.
constexpr std::uint32_t kUntilLevelEnd = std::numeric_limits<std::uint32_t>::max();

using Region = InlineVec<IndexRange, NDIM_MAX>;

struct Key {
  const ArrayStorage* held;
  Region region;
  friend bool operator==(const Key& a, const Key& b) {
    return a.held == b.held && std::ranges::equal(a.region.span(), b.region.span());
  }
};

// The key of a lookup, without copying the region.
struct KeyView {
  const ArrayStorage* held;
  std::span<const IndexRange> region;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2);
  return h;
}

std::size_t hash_of(const ArrayStorage* held, std::span<const IndexRange> region) {
  std::uint64_t h = reinterpret_cast<std::uintptr_t>(held);
  for (const IndexRange& r : region) h = mix(mix(h, r.begin), r.end);
  return static_cast<std::size_t>(h);
}

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const Key& k) const { return hash_of(k.held, k.region.span()); }
  std::size_t operator()(const KeyView& k) const { return hash_of(k.held, k.region); }
};

struct KeyEq {
  using is_transparent = void;
  static bool eq(const ArrayStorage* h1, std::span<const IndexRange> r1, const ArrayStorage* h2,
                 std::span<const IndexRange> r2) {
    return h1 == h2 && std::ranges::equal(r1, r2);
  }
  bool operator()(const Key& a, const Key& b) const { return a == b; }
  bool operator()(const KeyView& a, const Key& b) const { return eq(a.held, a.region, b.held, b.region.span()); }
  bool operator()(const Key& a, const KeyView& b) const { return eq(a.held, a.region.span(), b.held, b.region); }
};

std::uint64_t elements_of(std::span<const IndexRange> region) {
  std::uint64_t n = 1;
  for (const IndexRange& r : region) n *= r.len();  // a region of a real array: no overflow
  return n;
}

}  // namespace

class ReadMemo final : public ReadContext::Memo {
 public:
  // The readers that the analysis counted for a node, and the outermost evaluation in which the
  // memo last let go of one of its results after the last of them (0: none).
  struct Count {
    std::uint32_t readers;
    std::uint32_t released_in = 0;
  };
  // What `readers` tells of a node: how many readers its kept result waits for (0: do not keep),
  // and their count, when the analysis made one.
  struct Readers {
    std::uint32_t n;
    Count* count;
  };

  ReadMemo() : bound_(kept_results_bound()) { levels_.reserve(kLevelsReserved); }

  struct Entry {
    ArrayStorageAny storage;
    StridedBuf buf;  // the Shared form
    Count* count;    // the node's counted readers, or null
    std::size_t bytes;
    std::uint32_t unread;  // readers still to take it, or kUntilLevelEnd
    std::uint32_t level;
  };
  using Entries = std::unordered_map<Key, Entry, KeyHash, KeyEq>;

  // The entry of (storage, region), or `end()` when nothing is kept for it.
  Entries::iterator find(const ArrayStorageAny& storage, std::span<const IndexRange> region) {
    return entries_.find(KeyView{&storage.storage(), region});
  }
  Entries::iterator end() { return entries_.end(); }

  // The kept result of (storage, region), shared, or none.
  std::optional<StridedBuf> take(const ArrayStorageAny& storage, std::span<const IndexRange> region) {
    const auto it = find(storage, region);
    if (it == entries_.end()) return std::nullopt;
    return take(it);
  }
  // The kept result of an entry, shared. Taking it counts one of its readers; after the last one
  // the memo lets go of it, unless the evaluation has found its counts short.
  StridedBuf take(Entries::iterator it) {
    Entry& e = it->second;
    StridedBuf view = e.buf.share();
    if (e.unread == kUntilLevelEnd) return view;
    if (e.unread != 0) --e.unread;
    if (e.unread == 0 && exact_) {
      if (e.count != nullptr) e.count->released_in = evaluation_;
      erase(it);
    }
    return view;
  }

  // A node with counted readers is computed (again) for a region. When the memo let go of one of
  // its results in this evaluation, a reader read it more often than counted: a view, which reads
  // around the memo, evaluated the node's reader once more, or a read into a destination left
  // nothing to take. From then on, until the outermost evaluation ends, results stay until their
  // evaluation ends, so that the work stays one evaluation of each node and region, and a second
  // one at most for those read again.
  void computing(const Readers& readers) {
    if (readers.count != nullptr && readers.count->released_in == evaluation_) exact_ = false;
  }

  // Keeps `buf`, which has `unread` readers to come, for share level `level` (0: the read scope)
  // and returns a share of it; returns `buf` itself when it does not fit, except that an
  // evaluation (level 1 and above) that is not past its smallest piece gives up instead.
  Result<StridedBuf> keep(const ArrayStorageAny& storage, std::span<const IndexRange> region, StridedBuf buf,
                          std::uint32_t unread, Count* count, std::size_t level) {
    // The result's own bytes: the pool may lend a larger buffer, whose memory it holds anyway.
    const std::size_t bytes = static_cast<std::size_t>(elements_of(region)) * storage.dtype().itemsize();
    std::size_t& held = level == 0 ? scope_bytes_ : level_bytes_;
    const std::size_t bound = level == 0 ? kScopeBytes : bound_;
    if (bytes > bound - std::min(held, bound)) {
      if (level == 0 || unbounded_) return buf;
      gave_up_ = true;
      return std::unexpected(Error(ErrorKind::InvalidBufferSize, "kept results of the read exceed their bound"));
    }
    StridedBuf shared = std::move(buf).into_shared();
    StridedBuf view = shared.share();
    Key key{&storage.storage(), Region::from(region)};
    if (level != 0) levels_.back().kept.push_back(key);
    // A miss of the key came before (and the node's own read cannot have kept it): the key is new.
    entries_.emplace(std::move(key),
                     Entry{storage, std::move(shared), count, bytes, unread, static_cast<std::uint32_t>(level)});
    held += bytes;
    if (level != 0) {
      ++level_entries_;
      stats.peak_entries = std::max(stats.peak_entries, level_entries_);
      stats.peak_bytes = std::max(stats.peak_bytes, level_bytes_);
    }
    return view;
  }

  // The innermost open share level (1 for the outermost), 0 when none is open.
  std::size_t level() const { return levels_.size(); }
  bool joins(std::span<const IndexRange> region) const {
    return !levels_.empty() && std::ranges::equal(levels_.back().region.span(), region);
  }
  void open_level(std::span<const IndexRange> region) {
    if (levels_.empty()) {
      ++evaluation_;
      exact_ = true;
    }
    levels_.push_back(Level{Region::from(region), {}});
  }
  void close_level() noexcept {
    if (levels_.empty()) return;  // the memo scope ended first and dropped everything
    const auto level = static_cast<std::uint32_t>(levels_.size());
    for (const Key& key : levels_.back().kept) {
      const auto it = entries_.find(key);
      if (it != entries_.end() && it->second.level == level) erase(it);
    }
    levels_.pop_back();
    if (levels_.empty()) gave_up_ = false;
  }

  // Whether an evaluation gave up on the bound since the outermost level opened; clears it.
  bool take_gave_up() { return std::exchange(gave_up_, false); }
  // Evaluations of more elements than this, at the outermost level, are split at once.
  std::uint64_t piece_limit() const { return piece_limit_; }
  void lower_piece_limit(std::uint64_t elements) { piece_limit_ = std::min(piece_limit_, elements); }
  // While set, results past the bound pass unkept instead of ending the evaluation.
  void set_unbounded(bool on) { unbounded_ = on; }
  void set_bound(std::size_t bytes) { bound_ = bytes; }

  // Ends a read scope. The counted readers stay: they depend only on the (immutable) chain, and
  // the next read of the same root reuses them.
  void clear() noexcept override {
    entries_.clear();
    levels_.clear();
    scope_bytes_ = 0;
    level_bytes_ = 0;
    level_entries_ = 0;
    gave_up_ = false;
    unbounded_ = false;
    exact_ = true;
  }

  // Counts the readers of every node of the chain under `root`, once per root. Holding the root
  // keeps every counted storage alive, so no count can meet another storage at a reused address.
  void analyse(const ArrayStorage& root) {
    const auto* handle = dynamic_cast<const ArrayStorageAny*>(&root);
    if (handle != nullptr && analysed_ && analysed_->same(*handle)) return;
    readers_.clear();
    counted_ = true;
    piece_limit_ = std::numeric_limits<std::uint64_t>::max();
    // Only the nodes met again are listed (from their second reader on): the others have one.
    walk_chain(
        root, [](const ArrayStorage&) { return true; },
        [&](const ArrayStorageAny& again) {
          // A view of memory (not compressed) is never worth keeping: listed with 0 readers, so
          // that reads ask it once here rather than on every read.
          const bool memory =
              again.as_compact() == nullptr && (again.spec().flags() & SPEC_FLAG_DIRECT) != 0;
          const auto [it, fresh] = readers_.try_emplace(&again.storage(), Count{memory ? 0u : 2u});
          std::uint32_t& n = it->second.readers;
          if (!fresh && n != 0 && n != kUntilLevelEnd - 1) ++n;
        });
    if (handle != nullptr) {
      analysed_ = *handle;
    } else {
      analysed_.reset();
    }
  }

  // The readers of a result of `storage` that an evaluation keeps for them: 0 when it is not worth
  // keeping (a single reader, a view of memory), kUntilLevelEnd for a compressed node read with no
  // chain counted (a plain read scope).
  Readers readers(const ArrayStorageAny& storage) {
    const auto it = readers_.find(&storage.storage());
    if (it == readers_.end()) return {!counted_ && storage.as_compact() != nullptr ? kUntilLevelEnd : 0, nullptr};
    if (it->second.readers == 0) return {0, nullptr};
    return {it->second.readers, &it->second};
  }

  SharedReadStats stats;

 private:
  struct Level {
    Region region;
    std::vector<Key> kept;  // the keys of the entries kept at this level (some taken since)
  };

  void erase(Entries::iterator it) noexcept {
    if (it->second.level == 0) {
      scope_bytes_ -= it->second.bytes;
    } else {
      level_bytes_ -= it->second.bytes;
      --level_entries_;
    }
    entries_.erase(it);
  }

  Entries entries_;
  std::vector<Level> levels_;  // the open share levels, innermost last
  // The handles that name each node that more than one names.
  std::unordered_map<const ArrayStorage*, Count> readers_;
  bool counted_ = false;  // whether a chain was counted
  std::optional<ArrayStorageAny> analysed_;  // the root whose nodes `readers_` counts
  std::size_t bound_;
  std::size_t scope_bytes_ = 0;  // kept at level 0
  std::size_t level_bytes_ = 0;  // kept by the evaluations
  std::size_t level_entries_ = 0;
  std::uint64_t piece_limit_ = std::numeric_limits<std::uint64_t>::max();
  bool gave_up_ = false;
  bool unbounded_ = false;
  std::uint32_t evaluation_ = 0;  // the outermost evaluations opened so far
  bool exact_ = true;             // whether the counts held so far in this outermost evaluation
};

namespace {

ReadMemo& memo_of(ReadContext& ctx) {
  std::unique_ptr<ReadContext::Memo>& slot = ctx.memo_slot();
  if (!slot) slot = std::make_unique<ReadMemo>();
  return static_cast<ReadMemo&>(*slot);  // the storage layer is the only one to fill the slot
}

}  // namespace

std::size_t kept_results_bound() {
  return std::max(std::size_t{32} << 20, std::size_t{32} * cache_sizes().l2);
}

void set_kept_results_bound(ReadContext& ctx, std::size_t bytes) { memo_of(ctx).set_bound(bytes); }

SharedReadStats shared_read_stats(ReadContext& ctx) { return memo_of(ctx).stats; }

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
  ReadMemo& memo = memo_of(ctx);
  if (std::optional<StridedBuf> kept = memo.take(storage, region)) return std::move(*kept);
  KOL_ASSIGN_OR_RETURN(StridedBuf buf, storage.read_data(region, ctx, nullptr));
  if (!buf.is_pooled()) return buf;
  return memo.keep(storage, region, std::move(buf), kUntilLevelEnd, nullptr, 0);
}

namespace {

// The hit of `read_shared`: the kept result of (storage, region), taken by one more reader, as a
// share or copied into `out`.
[[gnu::noinline]] Result<StridedBuf> take_kept(ReadMemo& memo, ReadMemo::Entries::iterator entry,
                                               const ArrayStorageAny& storage, std::span<const IndexRange> region,
                                               StridedBuf* out) {
  StridedBuf kept = memo.take(entry);
  if (out == nullptr) return kept;
  KOL_TRY(check_out_buf(out, storage.shape()));
  out->copy_from(kept.data(), kept.strides().span(), region_extents(region).span(), storage.dtype());
  return out->view_mut(0, out->strides());
}

// The miss: the read, whose result is kept for the node's other readers, and copied into `out`
// when the read has a destination (the others take it from the memo).
[[gnu::noinline]] Result<StridedBuf> read_and_keep(ReadMemo& memo, const ArrayStorageAny& storage,
                                                   std::span<const IndexRange> region, ReadContext& ctx,
                                                   ReadMemo::Readers readers, StridedBuf* out) {
  memo.computing(readers);
  ++memo.stats.computed;
  Result<StridedBuf> r = storage.read_data(region, ctx, nullptr);
  if (r.has_value() && (r->is_pooled() || r->is_shared())) {
    const std::uint32_t unread = readers.n == kUntilLevelEnd ? readers.n : readers.n - 1;
    r = memo.keep(storage, region, *std::move(r), unread, readers.count, memo.level());
  }
  if (out == nullptr || !r.has_value()) return r;
  KOL_TRY(check_out_buf(out, storage.shape()));
  out->copy_from(r->data(), r->strides().span(), region_extents(region).span(), storage.dtype());
  return out->view_mut(0, out->strides());
}

}  // namespace

// Every read below is the descent into the next node of the chain: this frame, live at every level
// of a chain, holds nothing beyond the call, and the memo's work is done out of line.
Result<StridedBuf> read_shared(const ArrayStorageAny& storage, std::span<const IndexRange> region, ReadContext& ctx,
                               StridedBuf* out) {
  if (!ctx.in_read_scope()) return storage.read_data(region, ctx, out);
  ReadMemo& memo = memo_of(ctx);
  const ReadMemo::Readers readers = memo.level() == 0 ? ReadMemo::Readers{0, nullptr} : memo.readers(storage);
  if (readers.n == 0) return storage.read_data(region, ctx, out);
  if (const auto entry = memo.find(storage, region); entry != memo.end()) {
    return take_kept(memo, entry, storage, region, out);
  }
  // A compressed node that no counted chain names decodes straight into a destination, as before.
  if (out != nullptr && readers.count == nullptr) return storage.read_data(region, ctx, out);
  return read_and_keep(memo, storage, region, ctx, readers, out);
}

namespace detail {

ShareLevel::ShareLevel(ReadContext& ctx, std::span<const IndexRange> region) {
  if (!ctx.in_read_scope()) return;
  ReadMemo& memo = memo_of(ctx);
  if (memo.joins(region)) return;
  if (memo.level() == 0 && elements_of(region) > memo.piece_limit()) {
    split_first_ = true;
    return;
  }
  memo.open_level(region);
  opened_ = &memo;
}

void ShareLevel::close() noexcept {
  if (opened_ != nullptr) std::exchange(opened_, nullptr)->close_level();
}

bool ShareLevel::gave_up() {
  if (opened_ == nullptr) return false;
  const bool retry = opened_->level() == 1 && opened_->take_gave_up();
  close();
  return retry;
}

Result<StridedBuf> read_in_pieces(const ArrayStorage& node, std::span<const IndexRange> region, ReadContext& ctx,
                                  StridedBuf* out) {
  ReadMemo& memo = memo_of(ctx);
  const std::uint64_t elements = elements_of(region);
  const std::uint64_t itemsize = std::max<std::uint64_t>(node.dtype().itemsize(), 1);
  const std::uint64_t smallest = std::max<std::uint64_t>(kMinPieceBytes / itemsize, 1);
  // The dim to halve: the longest one.
  const auto longest = std::ranges::max_element(region, {}, [](const IndexRange& r) { return r.len(); });
  if (elements <= smallest || longest == region.end() || longest->len() < 2) {
    // What must be held at once does not fit even at this size: results past the bound pass
    // unkept, and the nodes they belong to are computed once per path.
    memo.set_unbounded(true);
    Result<StridedBuf> r = node.read_data(region, ctx, out);
    memo.set_unbounded(false);
    return r;
  }
  memo.lower_piece_limit(std::max(elements / 2, smallest));

  const Dtype& dtype = node.dtype();
  const Extents extents = region_extents(region);
  KOL_ASSIGN_OR_RETURN(StridedBuf dst, materialize_out_buf(out, ctx.pool(), extents.span(), dtype.itemsize(),
                                                           dtype.alignment(), node.spec().layout_order()));
  const std::size_t dim = static_cast<std::size_t>(longest - region.begin());
  const std::uint64_t mid = longest->begin + longest->len() / 2;
  Region half = Region::from(region);
  for (const IndexRange part : {IndexRange{longest->begin, mid}, IndexRange{mid, longest->end}}) {
    half[dim] = part;
    // Modular arithmetic: a two's-complement (negative) stride steps backwards.
    const std::size_t origin = static_cast<std::size_t>(part.begin - longest->begin) * dst.strides()[dim];
    StridedBuf window = dst.view_mut(origin, dst.strides());
    KOL_TRY(node.read_data(half.span(), ctx, &window));
  }
  if (out != nullptr) return out->view_mut(0, out->strides());
  return dst;
}

}  // namespace detail

}  // namespace kol::storage
