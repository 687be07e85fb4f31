#include "kol/codec/read_context.h"

#include <mutex>
#include <vector>

#include "kol/util/alloc_failure.h"

namespace kol::codec {

namespace {

// Enough for the contexts of a few threads reading at once; each holds about 100 KiB.
constexpr std::size_t kSpareContexts = 8;

struct Spares {
  Spares() { free.reserve(kSpareContexts); }  // so that handing one back never allocates
  std::mutex mutex;
  std::vector<ZSTD_DCtx*> free;
};

// Never destroyed: read contexts may be dropped by other static objects' destructors at exit.
Spares& spares() {
  static Spares* const s = new Spares();
  return *s;
}

ZSTD_DCtx* take_dctx() {
  Spares& s = spares();
  {
    const std::lock_guard lock(s.mutex);
    if (!s.free.empty()) {
      ZSTD_DCtx* c = s.free.back();
      s.free.pop_back();
      return c;
    }
  }
  return ZSTD_createDCtx();
}

}  // namespace

void ReadContext::FreeDCtx::operator()(ZSTD_DCtx* c) const noexcept {
  // A context between frames keeps no state that the next frame reads; parameters are never set,
  // and the reset drops any that a caller might have set.
  ZSTD_DCtx_reset(c, ZSTD_reset_session_and_parameters);
  Spares& s = spares();
  {
    const std::lock_guard lock(s.mutex);
    if (s.free.size() < kSpareContexts) {
      s.free.push_back(c);
      return;
    }
  }
  ZSTD_freeDCtx(c);
}

ReadContext::ReadContext() : dctx_(take_dctx()) {
  if (!dctx_) allocation_failure("a zstd decompression context");
}

}  // namespace kol::codec
