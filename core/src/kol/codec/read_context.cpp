#include "kol/codec/read_context.h"

#include <zstd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <mutex>
#include <vector>

#include "kol/util/alloc_failure.h"
#include "kol/util/assert.h"

namespace kol {

namespace {

// Enough for the contexts of a few threads reading at once; each holds about 100 KiB.
constexpr std::size_t kSpareContexts = 8;

// Bytes an end of read must have freed for it to ask the allocator to give its free pages back to
// the system. The allocator returns large chunks itself, but it serves mid-size ones (a read's
// pieces) from its heap once such chunks have been freed, and keeps what is freed there; measured
// on a 2048 x 2048 f64 chain, a trimmed pool still left 300 MiB resident. Asking only past one
// working set bounds what it keeps from a read by about that much, and spares the reads that free
// little the cost of faulting their pages in again.
constexpr std::size_t kReturnToSystemBytes = ReadContext::kPoolKeptBytes;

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

void ReadContext::end_read() noexcept {
  kept_.clear();
  if (memo_) memo_->clear();
  const std::size_t freed = pool_.trim(kPoolKeptBytes);
#if defined(__GLIBC__)
  if (freed >= kReturnToSystemBytes) malloc_trim(0);
#else
  (void)freed;
#endif
}

std::span<const std::byte> ReadContext::kept_block(const void* source, std::uint64_t block, std::size_t bytes) {
  for (Kept& k : kept_) {
    if (k.source == source && k.block == block && k.bytes == bytes) {
      k.last_use = ++kept_clock_;
      return {k.buf.data(), bytes};
    }
  }
  return {};
}

std::span<const std::byte> ReadContext::keep_block(const void* source, std::uint64_t block, std::size_t bytes,
                                                   PoolBuf buf, std::uint64_t elements) {
  KOL_ASSERT(scope_depth_ != 0, "a block kept outside a read scope");
  // The budget counts capacities: the pool may lend a larger buffer than a block needs.
  std::size_t held = buf.capacity();
  for (const Kept& k : kept_) held += k.buf.capacity();
  while (!kept_.empty() && (held > kKeptBytes || kept_.size() >= kKeptBlocks)) {
    const auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                         [](const Kept& a, const Kept& b) { return a.last_use < b.last_use; });
    held -= oldest->buf.capacity();
    kept_.erase(oldest);
  }
  kept_.push_back(Kept{source, block, bytes, ++kept_clock_, elements, std::move(buf)});
  return {kept_.back().buf.data(), bytes};
}

void ReadContext::copied_from_block(const void* source, std::uint64_t block, std::uint64_t elements) {
  for (auto k = kept_.begin(); k != kept_.end(); ++k) {
    if (k->source != source || k->block != block) continue;
    k->unread -= std::min(k->unread, elements);
    if (k->unread == 0) kept_.erase(k);
    return;
  }
}

}  // namespace kol
