// DimBitmap: one flag per dim for up to NDIM_MAX dims, as a bits byte and a length byte. Bits at
// or above the length are always 0. Users give the flags their meaning (pinned block dims,
// broadcast dims, ...). Breaking a precondition (an index past the length, a ninth dim) is an
// internal failure.
#pragma once

#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/error.h"
#include "kol/util/assert.h"

namespace kol {

class DimBitmap {
 public:
  constexpr DimBitmap() = default;
  static constexpr DimBitmap new_clear(std::size_t len) {
    KOL_ASSERT(len <= NDIM_MAX, "DimBitmap length {} exceeds {}", len, NDIM_MAX);
    DimBitmap b;
    b.len_ = static_cast<std::uint8_t>(len);
    return b;
  }
  static Result<DimBitmap> from_flags(std::span<const bool> flags) {
    KOL_TRY(check_ndim(flags.size()));
    DimBitmap b = new_clear(flags.size());
    for (std::size_t d = 0; d < flags.size(); ++d) b.set(d, flags[d]);
    return b;
  }

  constexpr std::size_t size() const { return len_; }
  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool any() const { return bits_ != 0; }

  constexpr bool get(std::size_t d) const {
    KOL_ASSERT(d < len_, "DimBitmap index {} out of length {}", d, len_);
    return (bits_ >> d) & 1u;
  }
  constexpr void set(std::size_t d, bool value) {
    KOL_ASSERT(d < len_, "DimBitmap index {} out of length {}", d, len_);
    const auto bit = static_cast<std::uint8_t>(1u << d);
    bits_ = value ? static_cast<std::uint8_t>(bits_ | bit) : static_cast<std::uint8_t>(bits_ & ~bit);
  }
  // Flags at p and above move up by one; flag p takes `value`.
  constexpr void insert(std::size_t p, bool value) {
    KOL_ASSERT(p <= len_ && len_ < NDIM_MAX, "DimBitmap insert at {} of length {}", p, len_);
    const unsigned low_mask = (1u << p) - 1u;
    const unsigned low = bits_ & low_mask;
    const unsigned high = (static_cast<unsigned>(bits_) & ~low_mask) << 1;
    bits_ = static_cast<std::uint8_t>(low | high | (value ? 1u << p : 0u));
    ++len_;
  }
  constexpr void push_back(bool value) { insert(len_, value); }

  friend constexpr bool operator==(const DimBitmap&, const DimBitmap&) = default;

 private:
  std::uint8_t bits_ = 0;
  std::uint8_t len_ = 0;
};

}  // namespace kol
