// `Alignment`: a byte alignment, a power of two from 1 to 32768, held in 16 bits. It is the one
// alignment type of dtypes, buffer pools and copy routines. Display and debug forms print the
// number in decimal.
#pragma once

#include <fmt/core.h>

#include <cstdint>

#include "kol/util/expected.h"

namespace kol {

class Error;

class Alignment {
 public:
  static constexpr std::uint32_t kMax = 32768;
  constexpr Alignment() = default;
  // `Result<Alignment>`. Its failure paths build an `Error`, which sits above util, so they are
  // defined with the dtype's failure constructors (dtype.cpp).
  static Expected<Alignment, Error> from(std::uint64_t bytes);
  // For values known to be valid (natural alignments, class alignments); others are internal failures.
  static constexpr Alignment checked(std::uint64_t bytes) {
    if (!valid(bytes)) [[unlikely]] checked_fail(bytes);
    return Alignment(static_cast<std::uint16_t>(bytes));
  }
  constexpr std::uint16_t get() const { return v_; }
  friend constexpr bool operator==(Alignment, Alignment) = default;
  friend constexpr auto operator<=>(Alignment, Alignment) = default;

 private:
  static constexpr bool valid(std::uint64_t bytes) { return bytes != 0 && bytes <= kMax && (bytes & (bytes - 1)) == 0; }
  [[noreturn, gnu::cold, gnu::noinline]] static void checked_fail(std::uint64_t bytes);
  constexpr explicit Alignment(std::uint16_t v) : v_(v) {}
  std::uint16_t v_ = 1;
};

}  // namespace kol

template <>
struct fmt::formatter<kol::Alignment> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(kol::Alignment a, fmt::format_context& ctx) const { return fmt::format_to(ctx.out(), "{}", a.get()); }
};
