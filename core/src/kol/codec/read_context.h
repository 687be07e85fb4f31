// ReadContext: the per-read state passed by exclusive reference down every read of a chain: one
// zstd decompression context and the BufferPool that lends every scratch, staging and output buffer
// of the read. One context serves one read at a time on one thread, so neither needs a lock; it
// must outlive every pooled buffer taken from it.
#pragma once

#include <zstd.h>

#include <memory>

#include "kol/util/buf_pool.h"

namespace kol::codec {

class ReadContext {
 public:
  // Throws std::bad_alloc when zstd cannot allocate its context.
  ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  ZSTD_DCtx* dctx() { return dctx_.get(); }
  BufferPool& pool() { return pool_; }

 private:
  struct FreeDCtx {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
  // Declared after the context so that it is destroyed first; buffers never refer to the dctx.
  BufferPool pool_;
};

}  // namespace kol::codec
