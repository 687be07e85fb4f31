#include "kol/numeric.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace kol {
namespace {

#if defined(__FLT16_MAX__)
// The compiler's own _Float16 conversions are the independent oracle for rounding.
std::uint16_t oracle_f16(float f) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(f)); }

TEST(F16, NarrowingMatchesTheCompilersConversionOnNonNaN) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> any;
  auto check = [](std::uint32_t bits) {
    const float f = std::bit_cast<float>(bits);
    if (std::isnan(f)) return;
    ASSERT_EQ(f16::from_f32_bits(bits), oracle_f16(f)) << std::hex << "f32 bits 0x" << bits;
  };
  for (int i = 0; i < 2'000'000; ++i) check(any(rng));
  // Every float whose exponent lands in or near the half range, at the rounding-critical low bits.
  for (std::uint32_t exp = 90; exp <= 150; ++exp) {
    for (std::uint32_t low = 0; low < (1u << 14); ++low) {
      check((exp << 23) | low);
      check((exp << 23) | (0x7fffffu - low));
      check(0x80000000u | (exp << 23) | (low << 9));
    }
  }
}
#endif

TEST(F16, WideningIsExactAndRoundTrips) {
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const std::uint32_t f = f16::to_f32_bits(bits);
    if (f16::from_bits(bits).is_nan()) {
      // A NaN keeps its sign and ten mantissa bits and becomes quiet both ways.
      EXPECT_EQ(f, (std::uint32_t{bits & 0x8000u} << 16) | 0x7fc00000u | (std::uint32_t{bits & 0x3ffu} << 13));
      EXPECT_EQ(f16::from_f32_bits(f), bits | 0x0200u);
      continue;
    }
#if defined(__FLT16_MAX__)
    ASSERT_EQ(std::bit_cast<float>(f), static_cast<float>(std::bit_cast<_Float16>(bits))) << h;
#endif
    ASSERT_EQ(f16::from_f32_bits(f), bits) << h;
  }
}

TEST(F16, RoundingEdges) {
  struct Case {
    float in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {65504.0f, 0x7bff},         {65519.99f, 0x7bff},         {65520.0f, 0x7c00},   {-65520.0f, 0xfc00},
      {std::ldexp(1.0f, -25), 0}, {-std::ldexp(1.0f, -25), 0x8000}, {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 1},
      {std::ldexp(1.0f, -24), 1}, {std::ldexp(3.0f, -25), 2},  // tie between 1 and 2 goes to even
      {std::ldexp(1.0f, -14), 0x0400}, {-0.0f, 0x8000},        {1.0f, 0x3c00},       {INFINITY, 0x7c00},
  };
  for (const Case& c : cases) EXPECT_EQ(f16(c.in).bits(), c.out) << c.in;
  // NaNs: sign and top ten mantissa bits kept, quiet bit set, never an infinity.
  EXPECT_EQ(f16::from_f32_bits(0x7f800001u), 0x7e00u);
  EXPECT_EQ(f16::from_f32_bits(0xff802000u), 0xfe01u);
  // Conversions from double round through single precision first.
  EXPECT_EQ(f16(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -30)).bits(), 0x3c00u);
}

TEST(Bool, AnyNonzeroByteIsTrue) {
  EXPECT_TRUE(Bool::from_byte(2).value());
  EXPECT_EQ(Bool::from_byte(0x80), Bool(true));
  EXPECT_FALSE(Bool::from_byte(0).value());
  EXPECT_EQ(Bool(true).byte, 1);
}

}  // namespace
}  // namespace kol
