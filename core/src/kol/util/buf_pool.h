// BufferPool: reusable aligned scratch buffers for one read (or one encoder) on one thread, so it
// has no lock. Requests of alignment up to 32 share one class served at 32; each larger alignment
// has a class of its own. Reuse is last in, first out: a request takes the latest given back buffer
// large enough among the last few; when none is, the latest is replaced by one of the shared
// reserve that fits the request (below), else by one of exactly the requested size. Other free
// buffers are kept until `trim` or the pool's end, within `free_room` or the most the pool lent at
// once since its last `trim_to_reserve` (its read's peak), whichever is more: a buffer given back
// past it makes room by freeing the largest first. So a read whose results come in many sizes (a
// halo that grows level by level) does not keep one of each, while a read that gives back a handful
// of alike buffers at once (the results of a band) gets them all again, and a read in pieces whose
// every piece holds a buffer per level of a deep chain takes them again for the next piece instead
// of freeing them and faulting them in once per piece. What a pool owns stays within what it lends
// and the larger of the room and its read's peak.
//
// Buffers that a pool gives up at the end of a read (`trim_to_reserve`) go to one reserve that
// every pool of the process shares, up to `kReserveBytes`: a request that no free buffer of a pool
// serves takes one from it before allocating. A context keeps only a small working set between
// reads, and a deep chain read again asks the same buffers again (a level's piece per level):
// freed, the C library trims its heap and every page faults in again on the next read; taken from
// the reserve, they are warm. `release_reserve` frees what it holds.
//
// `PoolBuf` is a lent buffer; its contents are unspecified on receipt, and destroying it returns it
// to its pool. Every PoolBuf must be destroyed before its pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  // capacity lies in [len, fit_limit(len)], else one of the reserve that fits, else a new one of
  // exactly `len`. For results kept past the piece that made them, which `get` may lend a buffer
  // many times their size.
  PoolBuf get_fitted(std::size_t len, Alignment alignment);
  // The most a buffer lent for `len` by `get_fitted` may hold.
  static std::size_t fit_limit(std::size_t len) { return len + len / 4 + kFitSlack; }
  static constexpr std::size_t kFitSlack = 64;
  // What the free buffers' capacities may add up to, the largest of them `largest`: at least
  // `kFreeBytesMax`, and room for `kFreeOfLargest` buffers the size of the largest. A buffer larger
  // than `kFreeBytesMax` is freed when given back.
  static constexpr std::size_t kFreeBytesMax = std::size_t{32} << 20;
  static constexpr std::size_t kFreeOfLargest = 8;
  static constexpr std::size_t free_room(std::size_t largest) {
    return std::max(kFreeBytesMax, kFreeOfLargest * std::min(largest, kFreeBytesMax));
  }

  // A trim made to give a buffer room frees an eighth of the room more than that buffer needs.
  static constexpr std::size_t kTrimSlack = 8;

  // Frees free buffers, largest first (so that the most buffers stay), until their capacities add
  // up to at most `keep_bytes`, and returns the bytes freed; the others stay in their classes in
  // their order, and empty ones go. Lent buffers are untouched. When the free buffers already fit
  // it frees nothing and costs a comparison.
  std::size_t trim(std::size_t keep_bytes) noexcept;
  // As `trim`, the buffers given up going to the shared reserve while it has room (the others are
  // freed); returns the bytes given up. Ends a read: the pool's peak starts again from what is lent.
  std::size_t trim_to_reserve(std::size_t keep_bytes) noexcept;

  // What the shared reserve holds at most, and now (tests).
  static constexpr std::size_t kReserveBytes = std::size_t{32} << 20;
  static std::size_t reserve_bytes() noexcept;
  // Frees every buffer of the shared reserve; returns the bytes freed.
  static std::size_t release_reserve() noexcept;

  // The capacities of the free buffers, added up.
  std::size_t free_bytes() const { return free_bytes_; }
  // How many buffers the pool has allocated in its life (a request that no free buffer of its own
  // served: taken from the reserve or allocated).
  std::uint64_t allocations() const { return allocations_; }
  // How many times it has ranked its free buffers to free the largest (tests).
  std::uint64_t trims() const { return trims_; }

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
  // Frees free buffers, largest first, until their capacities add up to at most `keep(largest)`,
  // `largest` the capacity of the largest that stays; returns the bytes freed.
  // `to_reserve`: the buffers go to the shared reserve while it has room.
  template <class Keep>
  std::size_t trim_to(Keep keep, bool to_reserve = false) noexcept;
  // What the free buffers may add up to, the largest of them `largest`.
  std::size_t room(std::size_t largest) const noexcept { return std::max(free_room(largest), read_peak_lent_); }
  void lent() noexcept { read_peak_lent_ = std::max(read_peak_lent_, owned_ - free_bytes_); }
  // The largest free capacity: known since the last change that may have lowered it, else found.
  std::size_t largest_free() noexcept;
  // The free list of an alignment's class and the class alignment, creating the class if missing.
  // Private so that every change to a list goes through `get`, `put` and `trim`, which keep
  // `free_bytes_`.
  std::pair<std::vector<RawAlignedBytes>*, std::size_t> get_pool(Alignment alignment);

  RawAlignedBytes make(std::size_t len, std::size_t class_align);
  // Lends the free buffer `list[i]`.
  PoolBuf take(std::vector<RawAlignedBytes>& list, std::size_t i);
  void forget(const RawAlignedBytes& raw) noexcept { owned_ -= raw.capacity(); }

  std::vector<RawAlignedBytes> small_;
  std::vector<std::pair<Alignment, std::vector<RawAlignedBytes>>> large_;
  std::size_t owned_ = 0;
  std::size_t peak_owned_ = 0;
  std::size_t free_bytes_ = 0;
  std::size_t read_peak_lent_ = 0;  // the most lent at once since the last `trim_to_reserve`
  std::size_t largest_ = 0;  // the largest free capacity where `largest_known_`; else to be found again
  bool largest_known_ = true;
  std::uint64_t allocations_ = 0;
  std::uint64_t trims_ = 0;
};

inline void PoolBuf::give_back() noexcept {
  if (pool_ != nullptr) pool_->put(std::move(raw_));
  pool_ = nullptr;
}

}  // namespace kol
