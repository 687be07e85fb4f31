#include "kol/codec/read_context.h"

#include <zstd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "kol/util/alloc_failure.h"
#include "kol/util/assert.h"

namespace kol {

namespace {

// Enough for the contexts of a few threads reading at once; each holds about 100 KiB.
constexpr std::size_t kSpareContexts = 8;

// Heap bytes that dropped contexts must have freed, all threads together, before the buffers'
// shared reserve (util/buf_pool.h) is freed and the C library asked to give its free pages back to
// the system. A context's pool keeps up to `kPoolKeptBytes`, in the small buffers the library
// serves from its heap, where they stay once freed: 40 arrays of 1000 x 1000 f64, each read once
// and dropped, left 60 MiB resident without it. Trimming walks the whole heap, so it is done once
// so much has gone, not for every context, and never at the end of a read, whose next read would
// fault the pages in again.
constexpr std::size_t kReturnToSystemBytes = std::size_t{8} << 20;

void freed_by_dropped_context(std::size_t freed) noexcept {
  static std::atomic<std::size_t> total{0};
  if (freed == 0 || total.fetch_add(freed, std::memory_order_relaxed) + freed < kReturnToSystemBytes) return;
  total.store(0, std::memory_order_relaxed);
  BufferPool::release_reserve();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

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

ReadContext::~ReadContext() {
  memo_.reset();
  clear_kept();
  freed_by_dropped_context(pool_.trim(0));
}


void ReadContext::unlink_kept(std::uint32_t slot) noexcept {
  Kept& k = kept_[slot];
  if (k.prev != kNoKept) kept_[k.prev].next = k.next; else newest_ = k.next;
  if (k.next != kNoKept) kept_[k.next].prev = k.prev; else oldest_ = k.prev;
  k.prev = k.next = kNoKept;
}

void ReadContext::link_kept_front(std::uint32_t slot) noexcept {
  Kept& k = kept_[slot];
  k.prev = kNoKept;
  k.next = newest_;
  if (newest_ != kNoKept) kept_[newest_].prev = slot; else oldest_ = slot;
  newest_ = slot;
}

void ReadContext::drop_kept(std::uint32_t slot) noexcept {
  unlink_kept(slot);
  Kept& k = kept_[slot];
  kept_of_.erase(KeptKey{k.source, k.block});
  kept_bytes_ -= k.buf->capacity();
  try {
    const std::size_t cap = k.buf->capacity();
    block_spares_.push_back(std::move(*k.buf));
    spare_bytes_ += cap;
  } catch (...) {
    // No room to grow the list: the buffer goes back to the pool instead (push_back leaves it).
  }
  k.buf.reset();
  kept_free_.push_back(slot);
}

void ReadContext::clear_kept() noexcept {
  while (oldest_ != kNoKept) drop_kept(oldest_);
  block_spares_.clear();
  spare_bytes_ = 0;
}

PoolBuf ReadContext::block_buf(std::size_t len, Alignment alignment) {
  for (std::size_t i = block_spares_.size(); i-- > 0;) {
    const PoolBuf& b = block_spares_[i];
    if (b.capacity() >= len && b.capacity() <= BufferPool::fit_limit(len) && b.alignment() >= alignment.get()) {
      PoolBuf found = std::move(block_spares_[i]);
      block_spares_.erase(block_spares_.begin() + static_cast<std::ptrdiff_t>(i));
      spare_bytes_ -= found.capacity();
      return found;
    }
  }
  return pool_.get_fitted(len, alignment);
}

void ReadContext::end_read() noexcept {
  clear_kept();
  if (memo_) memo_->clear();
  pool_.trim_to_reserve(kPoolKeptBytes);
}

std::span<const std::byte> ReadContext::kept_block(const void* source, std::uint64_t block, std::size_t bytes) {
  const auto found = kept_of_.find(KeptKey{source, block});
  if (found == kept_of_.end() || kept_[found->second].bytes != bytes) return {};
  const std::uint32_t slot = found->second;
  unlink_kept(slot);
  link_kept_front(slot);
  last_kept_ = slot;
  return {kept_[slot].buf->data(), bytes};
}

std::span<const std::byte> ReadContext::keep_block(const void* source, std::uint64_t block, std::size_t bytes,
                                                   PoolBuf buf, std::uint64_t elements, std::size_t budget) {
  KOL_ASSERT(scope_depth_ != 0, "a block kept outside a read scope");
  // The budget counts capacities: the pool may lend a larger buffer than a block needs.
  const std::size_t cap = buf.capacity();
  if (const auto found = kept_of_.find(KeptKey{source, block}); found != kept_of_.end()) drop_kept(found->second);
  while (oldest_ != kNoKept && kept_bytes_ + cap > budget) drop_kept(oldest_);
  // Spare buffers count too: what the blocks hold, kept or spare, stays within the budget.
  while (!block_spares_.empty() && kept_bytes_ + spare_bytes_ + cap > budget) {
    spare_bytes_ -= block_spares_.back().capacity();
    block_spares_.pop_back();
  }
  std::uint32_t slot;
  if (!kept_free_.empty()) {
    slot = kept_free_.back();
    kept_free_.pop_back();
    kept_[slot] = Kept{source, block, bytes, elements, std::move(buf), kNoKept, kNoKept};
  } else {
    KOL_ASSERT(kept_.size() < kNoKept, "more kept blocks than slot numbers");
    // Room for every slot to be free at once, so that dropping a block never allocates.
    if (kept_free_.capacity() <= kept_.size()) kept_free_.reserve(std::max<std::size_t>(2 * kept_.size(), 16));
    slot = static_cast<std::uint32_t>(kept_.size());
    kept_.push_back(Kept{source, block, bytes, elements, std::move(buf), kNoKept, kNoKept});
  }
  kept_of_.emplace(KeptKey{source, block}, slot);
  link_kept_front(slot);
  last_kept_ = slot;
  kept_bytes_ += cap;
  kept_peak_ = std::max(kept_peak_, kept_bytes_);
  return {kept_[slot].buf->data(), bytes};
}

void ReadContext::copied_from_block(const void* source, std::uint64_t block, std::uint64_t elements) {
  // Mostly the block just looked up or kept.
  std::uint32_t slot = last_kept_;
  if (slot >= kept_.size() || !kept_[slot].buf || kept_[slot].source != source || kept_[slot].block != block) {
    const auto found = kept_of_.find(KeptKey{source, block});
    if (found == kept_of_.end()) return;
    slot = found->second;
  }
  Kept& k = kept_[slot];
  k.unread -= std::min(k.unread, elements);
  if (k.unread == 0) drop_kept(slot);
}

}  // namespace kol
