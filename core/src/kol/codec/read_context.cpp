#include "kol/codec/read_context.h"

#include <new>

namespace kol::codec {

ReadContext::ReadContext() : dctx_(ZSTD_createDCtx()) {
  if (!dctx_) throw std::bad_alloc();
}

}  // namespace kol::codec
