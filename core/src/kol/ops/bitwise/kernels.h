// The per-element rules of the bitwise operations. Each kernel is a stateless functor whose call
// operator exists exactly for the element types the operation is built for; the binary kernels
// return the first operand's type, the counts u32, the others their input type.
//
// Integers are read as their raw two's-complement pattern of W bits: every rule but the right
// shift gives equal bits for the signed and the unsigned type of one width; the right shift is
// arithmetic for signed and logical for unsigned types. Shift counts are the amount's W-bit
// pattern masked with W - 1 (so an amount of W or more, or a negative one, never shifts past the
// width); rotation amounts are u32, masked likewise. The counts are defined for 0 (they give W).
//
// Each kernel names its node (`kName`); the rotations name their amount's type (`Amount`, u32),
// the other binary kernels take an amount of the value's type. Every call operator is a template,
// so an element type is served exactly when its overload exists (no implicit conversion, such as
// float to Bool, selects one): the builder rows are derived from that.
//
// bool: any nonzero byte is true. And, Or and Xor compare the truths and write 0 or 1; Not writes
// 1 exactly for a zero byte (never "byte XOR 1", which would keep a true byte 2 true).
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "kol/numeric.h"
#include "kol/ops/element_class.h"
#include "kol/ops/elementwise/node_name.h"

namespace kol::ops::bitwise {

namespace detail {

template <Integer T>
inline constexpr unsigned kBitsMask = sizeof(T) * 8 - 1;

template <Integer T>
[[gnu::always_inline]] constexpr std::make_unsigned_t<T> bits(T x) {
  return static_cast<std::make_unsigned_t<T>>(x);
}

// Bit i of the result is bit W - 1 - i of x: bits swapped within bytes, then the bytes reversed.
template <UnsignedInt U>
[[gnu::always_inline]] constexpr U reverse_bits(U x) {
  constexpr auto mask = [](std::uint64_t pattern) { return static_cast<U>(pattern); };
  x = static_cast<U>(((x >> 1) & mask(0x5555555555555555u)) | ((x & mask(0x5555555555555555u)) << 1));
  x = static_cast<U>(((x >> 2) & mask(0x3333333333333333u)) | ((x & mask(0x3333333333333333u)) << 2));
  x = static_cast<U>(((x >> 4) & mask(0x0f0f0f0f0f0f0f0fu)) | ((x & mask(0x0f0f0f0f0f0f0f0fu)) << 4));
  if constexpr (sizeof(U) > 1) x = std::byteswap(x);
  return x;
}

}  // namespace detail

struct AndKernel {
  static constexpr NodeName kName = "And";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return static_cast<T>(a & b);
  }
  template <std::same_as<Bool> B>
  [[gnu::always_inline]] Bool operator()(B a, B b) const {
    return Bool(a.value() & b.value());
  }
};

struct OrKernel {
  static constexpr NodeName kName = "Or";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return static_cast<T>(a | b);
  }
  template <std::same_as<Bool> B>
  [[gnu::always_inline]] Bool operator()(B a, B b) const {
    return Bool(a.value() | b.value());
  }
};

struct XorKernel {
  static constexpr NodeName kName = "Xor";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    return static_cast<T>(a ^ b);
  }
  template <std::same_as<Bool> B>
  [[gnu::always_inline]] Bool operator()(B a, B b) const {
    return Bool(a.value() != b.value());
  }
};

// Zeros enter at the bottom; computed in unsigned arithmetic of at least int's width.
struct BitwiseShiftLeftKernel {
  static constexpr NodeName kName = "BitwiseShiftLeft";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    const unsigned s = detail::bits(b) & detail::kBitsMask<T>;
    return static_cast<T>(static_cast<Wide<T>>(detail::bits(a)) << s);
  }
};

// Signed values shift arithmetically (defined since C++20), unsigned ones logically.
struct BitwiseShiftRightKernel {
  static constexpr NodeName kName = "BitwiseShiftRight";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, T b) const {
    const unsigned s = detail::bits(b) & detail::kBitsMask<T>;
    return static_cast<T>(a >> s);
  }
};

struct BitwiseRotateLeftKernel {
  static constexpr NodeName kName = "BitwiseRotateLeft";
  using Amount = std::uint32_t;
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, std::uint32_t r) const {
    return static_cast<T>(std::rotl(detail::bits(a), static_cast<int>(r & detail::kBitsMask<T>)));
  }
};

struct BitwiseRotateRightKernel {
  static constexpr NodeName kName = "BitwiseRotateRight";
  using Amount = std::uint32_t;
  template <Integer T>
  [[gnu::always_inline]] T operator()(T a, std::uint32_t r) const {
    return static_cast<T>(std::rotr(detail::bits(a), static_cast<int>(r & detail::kBitsMask<T>)));
  }
};

struct NotKernel {
  static constexpr NodeName kName = "Not";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T x) const {
    return static_cast<T>(~x);
  }
  template <std::same_as<Bool> B>
  [[gnu::always_inline]] Bool operator()(B x) const {
    return Bool(x.byte == 0);
  }
};

struct CountOnesKernel {
  static constexpr NodeName kName = "CountOnes";
  template <Integer T>
  [[gnu::always_inline]] std::uint32_t operator()(T x) const {
    return static_cast<std::uint32_t>(std::popcount(detail::bits(x)));
  }
};

struct CountZerosKernel {
  static constexpr NodeName kName = "CountZeros";
  template <Integer T>
  [[gnu::always_inline]] std::uint32_t operator()(T x) const {
    return static_cast<std::uint32_t>(sizeof(T) * 8 - std::popcount(detail::bits(x)));
  }
};

// std::countl_zero and std::countr_zero are defined for 0 (they give W).
struct LeadingZerosKernel {
  static constexpr NodeName kName = "LeadingZeros";
  template <Integer T>
  [[gnu::always_inline]] std::uint32_t operator()(T x) const {
    return static_cast<std::uint32_t>(std::countl_zero(detail::bits(x)));
  }
};

struct TrailingZerosKernel {
  static constexpr NodeName kName = "TrailingZeros";
  template <Integer T>
  [[gnu::always_inline]] std::uint32_t operator()(T x) const {
    return static_cast<std::uint32_t>(std::countr_zero(detail::bits(x)));
  }
};

struct ReverseBitsKernel {
  static constexpr NodeName kName = "ReverseBits";
  template <Integer T>
  [[gnu::always_inline]] T operator()(T x) const {
    return static_cast<T>(detail::reverse_bits(detail::bits(x)));
  }
};

// One-byte elements are copied: their contiguous chunks are one memory copy.
struct SwapBytesKernel {
  static constexpr NodeName kName = "SwapBytes";
  template <class In>
  static constexpr bool kBitCopy = sizeof(In) == 1;

  template <Integer T>
  [[gnu::always_inline]] T operator()(T x) const {
    if constexpr (sizeof(T) == 1) {
      return x;
    } else {
      return static_cast<T>(std::byteswap(detail::bits(x)));
    }
  }
};

}  // namespace kol::ops::bitwise
