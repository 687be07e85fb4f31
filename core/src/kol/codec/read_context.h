// ReadContext: the per-read state passed by exclusive reference down every read of a chain: one
// zstd decompression context and the BufferPool that lends every scratch, staging and output buffer
// of the read. One context serves one read at a time on one thread, so neither needs a lock; it
// must outlive every pooled buffer taken from it. The context also carries the destination use
// of the decodes made through it (`DstUse`), which a read sets around the decodes it hands its
// final output to (`DstUseScope`) and which changes only how bytes are stored, never which.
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

 private:
  struct FreeDCtx {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
  // Declared after the context so that it is destroyed first; buffers never refer to the dctx.
  BufferPool pool_;
  DstUse dst_use_ = DstUse::ReadSoon;
};

}  // namespace kol::codec
