// Ids of entries that live in a vector of their owner, found by a hash of the entry: open
// addressing with linear probing, at most half full. A plan builds one or two tables per
// evaluation, and a chain walk one, often of a few dozen entries, and throws them away: a
// node-based map allocates per entry and frees per entry, which costs a chain of tiny nodes more
// than its arithmetic. Cleared in
// time proportional to what the last use filled (a table grown far past it is dropped).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kol {

class IdTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // A hash spread over every bit, so that the table's low bits tell keys apart (the addresses of
  // nodes share their low bits).
  static std::uint64_t spread(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    return h;
  }

  // The id under `hash` whose entry `matches(id)`; kNone where none does.
  template <class Matches>
  std::uint32_t find(std::uint64_t hash, Matches&& matches) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.id == kNone) return kNone;
      if (s.hash == hash && matches(s.id)) return s.id;
    }
  }

  // Adds `id` under `hash`; no id of the table may match its entry.
  void add(std::uint64_t hash, std::uint32_t id) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(hash, id);
    ++count_;
  }

  void clear() noexcept {
    if (slots_.size() > kShrinkMin && slots_.size() / 8 > count_) {
      std::vector<Slot>().swap(slots_);
    } else {
      std::ranges::fill(slots_, Slot{});
    }
    count_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = kNone;
  };
  // Slots below which a table is never dropped by `clear`.
  static constexpr std::size_t kShrinkMin = 1024;

  void place(std::uint64_t hash, std::uint32_t id) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].id != kNone) i = (i + 1) & mask;
    slots_[i] = Slot{hash, id};
  }

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.id != kNone) place(s.hash, s.id);
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, or none
  std::size_t count_ = 0;
};

}  // namespace kol
