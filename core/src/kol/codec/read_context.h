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
// A context may also carry a memo of repeated sub-reads (defined by the storage layer,
// storage/read_memo.h): while a `MemoScope` is alive, reads may keep results that they fetch again
// and again within the read, and the end of the outermost scope drops them all. The one who opens
// a scope copies everything it reads into memory of its own before the scope ends.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>

#include "kol/util/buf_pool.h"

namespace kol::codec {

// What happens next to the bytes a decode writes into its destination. `ReadSoon`: they are read
// again shortly (a scratch block copied out right after, a small read's output), so they should
// stay in the cache. `Final`: the destination is final output that nobody reads soon (a block
// decoded in place into a read's output larger than the caches), so the last pass may write it
// with streaming stores that bypass the cache.
enum class DstUse : std::uint8_t { ReadSoon, Final };

class ReadContext {
 public:
  // Throws std::bad_alloc when zstd cannot allocate its context.
  ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  ZSTD_DCtx* dctx() { return dctx_.get(); }
  BufferPool& pool() { return pool_; }

  // The use of the destinations of decodes made through this context; `ReadSoon` unless a
  // `DstUseScope` is alive.
  DstUse dst_use() const { return dst_use_; }

  // Whether the destination of the current read is fresh memory that nothing has touched yet (a
  // new output array): the kernel zeroes each page on first touch, which leaves its lines in the
  // cache, so streaming stores would write them to memory twice. A read then keeps its large
  // output as `ReadSoon`. False unless a `FreshDstScope` is alive.
  bool fresh_dst() const { return fresh_dst_; }

  // The memo's interface as this context sees it: the context owns it and empties it.
  class Memo {
   public:
    virtual ~Memo() = default;
    virtual void clear() noexcept = 0;
  };
  bool memo_enabled() const { return memo_depth_ > 0; }
  // Empty until the storage layer makes the memo on first use inside a scope.
  std::unique_ptr<Memo>& memo_slot() { return memo_; }

  // Lets reads keep repeated sub-read results while it lives; scopes nest, and the end of the
  // outermost one drops what was kept (the pooled bytes go back to the pool).
  class MemoScope {
   public:
    explicit MemoScope(ReadContext& ctx) : ctx_(ctx) { ++ctx.memo_depth_; }
    ~MemoScope() {
      if (--ctx_.memo_depth_ == 0 && ctx_.memo_) ctx_.memo_->clear();
    }
    MemoScope(const MemoScope&) = delete;
    MemoScope& operator=(const MemoScope&) = delete;

   private:
    ReadContext& ctx_;
  };

  // Sets the destination use for the decodes made while it lives and restores the previous one
  // on every path out.
  class DstUseScope {
   public:
    DstUseScope(ReadContext& ctx, DstUse use) : ctx_(ctx), prev_(ctx.dst_use_) { ctx.dst_use_ = use; }
    ~DstUseScope() { ctx_.dst_use_ = prev_; }
    DstUseScope(const DstUseScope&) = delete;
    DstUseScope& operator=(const DstUseScope&) = delete;

   private:
    ReadContext& ctx_;
    DstUse prev_;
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
  unsigned memo_depth_ = 0;
  DstUse dst_use_ = DstUse::ReadSoon;
  bool fresh_dst_ = false;
};

}  // namespace kol::codec
