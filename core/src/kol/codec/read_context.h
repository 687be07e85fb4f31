// ReadContext: the per-read state passed by exclusive reference down every read of a chain: one
// zstd decompression context and the BufferPool that lends every scratch, staging and output buffer
// of the read. One context serves one read at a time on one thread, so neither needs a lock; it
// must outlive every pooled buffer taken from it. The context also carries the destination use
// of the decodes made through it (`DstUse`), which a read sets around the decodes it hands its
// final output to (`DstUseScope`) and which changes only how bytes are stored, never which.
// Dropped contexts hand their zstd context (reset) to a small process-wide spare list that new
// contexts take from first, so a read of a fresh array skips zstd's allocation and first-touch
// cost; the list holds at most a few contexts, under a lock taken only at creation and drop.
//
// While a `ReadScope` lives (one outer read, often split into pieces), the context keeps what the
// read would otherwise compute or decode again: the blocks decoded whole for a piece that cut them,
// so that the next piece that needs such a block copies it (least recently used dropped first past
// a byte budget the caller gives), and the memo of repeated sub-reads
// (defined by the storage layer, storage/shared/read_memo.h). Everything kept goes back to the pool
// when the outermost scope ends, so nothing outlives the read that made it; the pool then keeps at
// most a working set of free buffers (`kPoolKeptBytes`) and gives the rest to the pools' shared
// reserve (util/buf_pool.h), so that a context cached between reads holds not its last read's
// peak, while the reads inside one scope reuse every buffer. The one who opens a scope copies everything it reads into memory of its own before the
// scope ends, and keeps the storages it reads alive until then.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kol/util/buf_pool.h"

// zstd's contexts, declared as zstd.h declares them: only the codec's own sources parse zstd.h.
typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace kol::codec {

// What happens next to the bytes a decode writes into its destination. `ReadSoon`: they are read
// again shortly (a scratch block copied out right after, a small read's output), so they should
// stay in the cache. `Final`: the destination is final output that nobody reads soon (a block
// decoded in place into a read's output larger than the caches), so the last pass may write it
// with streaming stores that bypass the cache.
enum class DstUse : std::uint8_t { ReadSoon, Final };

}  // namespace kol::codec

namespace kol {

class ReadContext {
 public:
  // Throws std::bad_alloc when zstd cannot allocate its context.
  ReadContext();
  // Frees the pool's buffers; once dropped contexts have freed 8 MiB, all threads together, the C
  // library is asked to give its free pages back to the system.
  ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  ZSTD_DCtx* dctx() { return dctx_.get(); }
  BufferPool& pool() { return pool_; }

  // The use of the destinations of decodes made through this context; `ReadSoon` unless a
  // `DstUseScope` is alive.
  codec::DstUse dst_use() const { return dst_use_; }

  // Whether the destination of the current read is fresh memory that nothing has touched yet (a
  // new output array): the kernel zeroes each page on first touch, which leaves its lines in the
  // cache, so streaming stores would write them to memory twice. A read then keeps its large
  // output as `ReadSoon`. False unless a `FreshDstScope` is alive.
  bool fresh_dst() const { return fresh_dst_; }

  // Opens (or nests in) the span of one outer read in which decoded blocks and repeated sub-reads
  // are kept; the outermost scope hands everything kept back to the pool and trims the pool on
  // every path out. Buffers still lent then go back to the pool untrimmed, until the next scope.
  class ReadScope {
   public:
    explicit ReadScope(ReadContext& ctx) : ctx_(ctx) { ++ctx.scope_depth_; }
    ~ReadScope() {
      if (--ctx_.scope_depth_ == 0) ctx_.end_read();
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    ReadContext& ctx_;
  };

  // Whether a `ReadScope` is alive.
  bool in_read_scope() const { return scope_depth_ != 0; }

  // The `bytes` decoded bytes of block `block` of the block source `source` (the address of its
  // block table) kept earlier in the current scope, or an empty span.
  std::span<const std::byte> kept_block(const void* source, std::uint64_t block, std::size_t bytes);
  // A buffer for a block to be kept: one that a dropped kept block left (of capacity in [len,
  // 2 * len]), else one from the pool (`BufferPool::get_fitted`), so that kept blocks recycle one
  // another's buffers and their sizes stay near what they hold.
  PoolBuf block_buf(std::size_t len, Alignment alignment);
  // Keeps `buf`, which holds the `bytes` decoded bytes of that block, for the rest of the scope
  // (precondition: a scope is alive), dropping the least recently used blocks while what is kept
  // would pass `budget` bytes (one block is kept whatever its size), and returns its bytes.
  // `elements`: how many of the block's elements the read may copy out.
  std::span<const std::byte> keep_block(const void* source, std::uint64_t block, std::size_t bytes, PoolBuf buf,
                                        std::uint64_t elements, std::size_t budget);
  // Counts `elements` copied out of a kept block; once as many as it was kept for have been, the
  // pieces of the read have each taken their part and the block is dropped (a reader that reads it
  // again decodes it again).
  void copied_from_block(const void* source, std::uint64_t block, std::uint64_t elements);
  // Whether the reads of the current scope keep the blocks they cut (on unless a
  // `KeptBlocksScope` turns it off: a walk whose pieces never share a block spares the copy), and
  // how many times the read copies each element of a block out (a chain may read a storage
  // through several views: a kept block is dropped once each has taken its part).
  bool keeps_cut_blocks() const { return keep_cut_blocks_; }
  std::uint32_t block_copies() const { return block_copies_; }
  // Bytes of the kept blocks at most, at once, since the context was made (tests).
  std::size_t kept_blocks_peak() const { return kept_peak_; }

  // Blocks decoded through this context since it was made, and their decoded bytes: every decode,
  // whole or as a window, counts (tests of the decode bounds).
  struct DecodeCount {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
  };
  void count_decode(std::size_t bytes) {
    ++decodes_.blocks;
    decodes_.bytes += bytes;
  }
  DecodeCount decodes() const { return decodes_; }

  // Sets whether cut blocks are kept, and the copies of each element, for the reads made while it
  // lives; restores the previous settings on every path out.
  class KeptBlocksScope {
   public:
    KeptBlocksScope(ReadContext& ctx, bool keep, std::uint32_t copies)
        : ctx_(ctx), keep_(ctx.keep_cut_blocks_), copies_(ctx.block_copies_) {
      ctx.keep_cut_blocks_ = keep;
      ctx.block_copies_ = std::max<std::uint32_t>(copies, 1);
    }
    ~KeptBlocksScope() {
      ctx_.keep_cut_blocks_ = keep_;
      ctx_.block_copies_ = copies_;
    }
    KeptBlocksScope(const KeptBlocksScope&) = delete;
    KeptBlocksScope& operator=(const KeptBlocksScope&) = delete;

   private:
    ReadContext& ctx_;
    bool keep_;
    std::uint32_t copies_;
  };

  // Free bytes the pool keeps past the end of an outer read: small and fixed, whatever the read
  // was, since an array that has been read keeps its context for as long as it lives and a program
  // may hold many. It keeps the scratch of the small reads that come again and again (a window, an
  // element, a row of a loop); a larger read allocates its pieces anew, which costs it little
  // beside computing them. The rest is freed, largest first.
  static constexpr std::size_t kPoolKeptBytes = std::size_t{1} << 20;

  // The memo's interface as this context sees it: the context owns it and empties it.
  class Memo {
   public:
    virtual ~Memo() = default;
    virtual void clear() noexcept = 0;
  };
  // Empty until the storage layer makes the memo on first use inside a scope.
  std::unique_ptr<Memo>& memo_slot() { return memo_; }

  // Sets the destination use for the decodes made while it lives and restores the previous one
  // on every path out.
  class DstUseScope {
   public:
    DstUseScope(ReadContext& ctx, codec::DstUse use) : ctx_(ctx), prev_(ctx.dst_use_) { ctx.dst_use_ = use; }
    ~DstUseScope() { ctx_.dst_use_ = prev_; }
    DstUseScope(const DstUseScope&) = delete;
    DstUseScope& operator=(const DstUseScope&) = delete;

   private:
    ReadContext& ctx_;
    codec::DstUse prev_;
  };

  // Marks the destination of the reads made while it lives as fresh memory; restores the previous
  // mark on every path out.
  class FreshDstScope {
   public:
    explicit FreshDstScope(ReadContext& ctx) : ctx_(ctx), prev_(ctx.fresh_dst_) { ctx.fresh_dst_ = true; }
    ~FreshDstScope() { ctx_.fresh_dst_ = prev_; }
    FreshDstScope(const FreshDstScope&) = delete;
    FreshDstScope& operator=(const FreshDstScope&) = delete;

   private:
    ReadContext& ctx_;
    bool prev_;
  };

 private:
  // Resets the context and keeps it as a spare, or frees it when the spare list is full.
  struct FreeDCtx {
    void operator()(ZSTD_DCtx* c) const noexcept;
  };
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
  // Declared after the context so that it is destroyed first; buffers never refer to the dctx.
  BufferPool pool_;
  // After the pool: the memo's entries hold pooled buffers, so it goes first.
  std::unique_ptr<Memo> memo_;
  codec::DstUse dst_use_ = codec::DstUse::ReadSoon;
  bool fresh_dst_ = false;
  struct Kept {
    const void* source;
    std::uint64_t block;
    std::size_t bytes;
    std::uint64_t unread;  // elements not yet copied out
    std::optional<PoolBuf> buf;  // empty in a free slot
    // Neighbours in the recency list (kNoKept at its ends); `prev` is more recent.
    std::uint32_t prev, next;
  };
  struct KeptKey {
    const void* source;
    std::uint64_t block;
    friend bool operator==(const KeptKey&, const KeptKey&) = default;
  };
  struct KeptKeyHash {
    std::size_t operator()(const KeptKey& k) const noexcept {
      return std::hash<const void*>{}(k.source) ^ (std::hash<std::uint64_t>{}(k.block) * 0x9e3779b97f4a7c15ull);
    }
  };
  static constexpr std::uint32_t kNoKept = UINT32_MAX;
  void unlink_kept(std::uint32_t slot) noexcept;
  void link_kept_front(std::uint32_t slot) noexcept;
  void drop_kept(std::uint32_t slot) noexcept;
  void clear_kept() noexcept;
  // Declared after the pool, whose buffers they hold. Slots of dropped blocks are reused
  // (`kept_free_`, which has room for every slot, so that a drop never allocates); the recency list
  // runs from `newest_` to `oldest_`. The buffers of dropped blocks wait in `block_spares_` for the
  // next kept ones, within the budget with the kept blocks.
  std::vector<Kept> kept_;
  std::vector<std::uint32_t> kept_free_;
  std::vector<PoolBuf> block_spares_;
  std::size_t spare_bytes_ = 0;
  std::unordered_map<KeptKey, std::uint32_t, KeptKeyHash> kept_of_;
  std::uint32_t newest_ = kNoKept, oldest_ = kNoKept;
  std::uint32_t last_kept_ = kNoKept;  // the slot last looked up or kept
  std::size_t kept_bytes_ = 0;
  std::size_t kept_peak_ = 0;
  bool keep_cut_blocks_ = true;
  std::uint32_t block_copies_ = 1;
  DecodeCount decodes_;
  int scope_depth_ = 0;

  // What the outermost scope does at its end.
  void end_read() noexcept;
};

}  // namespace kol
