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
  // A buffer that fits `len`: the most recently released of the last few free buffers whose
  // capacity lies in [len, fit_limit(len)], else a new one of exactly `len`. For results kept past
  // the piece that made them, which `get` may lend a buffer many times their size.
  PoolBuf get_fitted(std::size_t len, Alignment alignment);
  // The most a buffer lent for `len` by `get_fitted` may hold.
  static std::size_t fit_limit(std::size_t len) { return len + len / 4 + kFitSlack; }
  static constexpr std::size_t kFitSlack = 64;

  // The free list of an alignment's class and the class alignment, creating the class if missing.
  std::pair<std::vector<RawAlignedBytes>*, std::size_t> get_pool(Alignment alignment);

  // Frees spare buffers, the earliest given back first, until those left hold at most `bytes`.
  void trim(std::size_t bytes) noexcept;

  // Inspection, for tests: the large classes' alignments in order and a class's free capacities.
  std::vector<std::size_t> large_class_alignments() const;
  std::vector<std::size_t> free_capacities(Alignment alignment) const;
  // The capacities of the buffers this pool made that live now (lent or free), and at most since
  // it was made: the memory that reads through it held.
  std::size_t owned_bytes() const { return owned_; }
  std::size_t peak_owned_bytes() const { return peak_owned_; }

 private:
  friend class PoolBuf;
  void put(RawAlignedBytes raw) noexcept;

  RawAlignedBytes make(std::size_t len, std::size_t class_align);
  void forget(const RawAlignedBytes& raw) noexcept { owned_ -= raw.capacity(); }

  std::vector<RawAlignedBytes> small_;
  std::vector<std::pair<Alignment, std::vector<RawAlignedBytes>>> large_;
  std::size_t owned_ = 0;
  std::size_t peak_owned_ = 0;
};

inline void PoolBuf::give_back() noexcept {
  if (pool_ != nullptr) pool_->put(std::move(raw_));
  pool_ = nullptr;
}

}  // namespace kol
