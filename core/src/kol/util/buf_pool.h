// BufferPool: reusable aligned scratch buffers for one read (or one encoder) on one thread, so it
// has no lock. Requests of alignment up to 32 share one class served at 32; each larger alignment
// has a class of its own. Reuse is last in, first out: a request takes the latest given back buffer
// large enough among the last few; when none is, the latest is replaced by one of exactly the
// requested size. Nothing is freed while the pool lives, unless its owner trims it.
//
// `PoolBuf` is a lent buffer; its contents are unspecified on receipt, and destroying it returns it
// to its pool. Every PoolBuf must be destroyed before its pool.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "kol/util/aligned_vec.h"
#include "kol/util/alignment.h"

namespace kol {

class BufferPool;

class PoolBuf {
 public:
  PoolBuf(PoolBuf&& o) noexcept : raw_(std::move(o.raw_)), pool_(std::exchange(o.pool_, nullptr)) {}
  PoolBuf& operator=(PoolBuf&& o) noexcept {
    if (this != &o) {
      give_back();
      raw_ = std::move(o.raw_);
      pool_ = std::exchange(o.pool_, nullptr);
    }
    return *this;
  }
  ~PoolBuf() { give_back(); }

  std::byte* data() const { return raw_.data(); }
  std::size_t capacity() const { return raw_.capacity(); }
  // The class alignment: 32 for requests up to 32, else the requested one.
  std::size_t alignment() const { return raw_.alignment().get(); }
  std::span<std::byte> bytes(std::size_t len) const {
    KOL_DEBUG_ASSERT(len <= capacity());
    return {data(), len};
  }

 private:
  friend class BufferPool;
  PoolBuf(RawAlignedBytes raw, BufferPool* pool) : raw_(std::move(raw)), pool_(pool) {}
  void give_back() noexcept;

  RawAlignedBytes raw_;
  BufferPool* pool_;
};

class BufferPool {
 public:
  static constexpr std::size_t kSmallClassAlign = 32;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of capacity >= len aligned to at least `alignment`. Throws std::bad_alloc when memory
  // runs out or len is beyond what can be allocated.
  PoolBuf get(std::size_t len, Alignment alignment);

  // As `get`, for a buffer that is kept a while and counted by its capacity: takes the most recently
  // given back buffer of capacity in [len, 2 * len], else allocates one of exactly len.
  PoolBuf get_fit(std::size_t len, Alignment alignment);

  // The free list of an alignment's class and the class alignment, creating the class if missing.
  std::pair<std::vector<RawAlignedBytes>*, std::size_t> get_pool(Alignment alignment);

  // Frees spare buffers, the earliest given back first, until those left hold at most `bytes`.
  void trim(std::size_t bytes) noexcept;

  // Inspection, for tests: the large classes' alignments in order and a class's free capacities.
  std::vector<std::size_t> large_class_alignments() const;
  std::vector<std::size_t> free_capacities(Alignment alignment) const;

 private:
  friend class PoolBuf;
  void put(RawAlignedBytes raw) noexcept;

  std::vector<RawAlignedBytes> small_;
  std::vector<std::pair<Alignment, std::vector<RawAlignedBytes>>> large_;
};

inline void PoolBuf::give_back() noexcept {
  if (pool_ != nullptr) pool_->put(std::move(raw_));
  pool_ = nullptr;
}

}  // namespace kol
