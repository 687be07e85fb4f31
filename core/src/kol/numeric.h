// Value types of the element kinds that C++ lacks or gets wrong for raw array bytes:
// - `f16`: IEEE 754 binary16 held as its bits, with exact conversions to and from binary32. Every
//   conversion to f16 rounds once to nearest, ties to even; a NaN stays a NaN with its sign, its top
//   mantissa bits and the quiet bit set. Half-precision arithmetic is done in single precision.
// - `Complex<T>`: real part then imaginary part, aligned like T.
// - `Bool`: one byte; any nonzero byte is true, and values this system writes are 0 or 1 (a C++
//   `bool` object holding another byte would be undefined behaviour, so raw bytes never become one).
#pragma once

#include <bit>
#include <cstdint>

namespace kol {

class f16 {
 public:
  constexpr f16() = default;
  static constexpr f16 from_bits(std::uint16_t bits) {
    f16 h;
    h.bits_ = bits;
    return h;
  }
  explicit f16(float f) : bits_(from_f32_bits(std::bit_cast<std::uint32_t>(f))) {}
  // Rounds to single precision first, then to half (the system's one conversion rule).
  explicit f16(double d) : f16(static_cast<float>(d)) {}

  constexpr std::uint16_t bits() const { return bits_; }
  float to_f32() const { return std::bit_cast<float>(to_f32_bits(bits_)); }
  explicit operator float() const { return to_f32(); }
  explicit operator double() const { return to_f32(); }

  constexpr bool is_nan() const { return (bits_ & 0x7fffu) > 0x7c00u; }

  static constexpr std::uint32_t to_f32_bits(std::uint16_t h);
  static constexpr std::uint16_t from_f32_bits(std::uint32_t f);

  // Bit equality; IEEE comparisons go through to_f32().
  friend constexpr bool bits_equal(f16 a, f16 b) { return a.bits_ == b.bits_; }

 private:
  std::uint16_t bits_ = 0;
};
static_assert(sizeof(f16) == 2 && alignof(f16) == 2);

constexpr std::uint32_t f16::to_f32_bits(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) {
    // Infinity, or NaN with its ten mantissa bits moved to the top and the quiet bit set.
    return mant == 0 ? sign | 0x7f800000u : sign | 0x7fc00000u | (mant << 13);
  }
  if (exp != 0) return sign | ((exp + 112u) << 23) | (mant << 13);
  if (mant == 0) return sign;
  // Subnormal half: normalise. The value is mant * 2^-24.
  int e = -1;
  do {
    mant <<= 1;
    ++e;
  } while ((mant & 0x400u) == 0);
  return sign | ((113u - static_cast<std::uint32_t>(e) - 1u) << 23) | ((mant & 0x3ffu) << 13);
}

constexpr std::uint16_t f16::from_f32_bits(std::uint32_t f) {
  const auto sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
  const std::uint32_t abs = f & 0x7fffffffu;
  if (abs >= 0x7f800000u) {
    if (abs == 0x7f800000u) return sign | 0x7c00u;
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((abs >> 13) & 0x3ffu));
  }
  // 65520 = 0x477ff000 and above round to infinity.
  if (abs >= 0x477ff000u) return sign | 0x7c00u;
  const std::uint32_t exp = abs >> 23;
  if (exp >= 113) {
    // Normal half: drop 13 mantissa bits with round to nearest, ties to even. A carry out of the
    // mantissa correctly bumps the exponent.
    const std::uint32_t rebased = abs - (112u << 23);
    const std::uint32_t round = 0xfffu + ((rebased >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | ((rebased + round) >> 13));
  }
  // Subnormal or zero half: value = abs_value / 2^-24, rounded to an integer of up to 10 bits.
  if (exp < 102) return sign;  // below 2^-25: rounds to zero (2^-25 itself is handled below).
  const std::uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
  const std::uint32_t shift = 126u - exp;  // 14..24
  const std::uint32_t q = mant >> shift;
  const std::uint32_t rem = mant & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1u);
  const std::uint32_t rounded = q + ((rem > half || (rem == half && (q & 1u))) ? 1u : 0u);
  return static_cast<std::uint16_t>(sign | rounded);
}

template <class T>
struct Complex {
  T re{};
  T im{};
  friend constexpr bool operator==(const Complex&, const Complex&) = default;
};
static_assert(sizeof(Complex<float>) == 8 && alignof(Complex<float>) == 4);
static_assert(sizeof(Complex<double>) == 16 && alignof(Complex<double>) == 8);

struct Bool {
  std::uint8_t byte = 0;
  constexpr Bool() = default;
  constexpr Bool(bool b) : byte(b ? 1 : 0) {}
  static constexpr Bool from_byte(std::uint8_t b) {
    Bool v;
    v.byte = b;
    return v;
  }
  constexpr bool value() const { return byte != 0; }
  explicit constexpr operator bool() const { return value(); }
  // Truth equality: two nonzero bytes are equal.
  friend constexpr bool operator==(Bool a, Bool b) { return a.value() == b.value(); }
};
static_assert(sizeof(Bool) == 1 && alignof(Bool) == 1);

}  // namespace kol
