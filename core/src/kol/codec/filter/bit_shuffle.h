// Bit shuffle: the reversible reordering that gathers bit q of every element into row q. With
// s-byte elements, n = len / s and N = n rounded down to a multiple of 8, the first N * s bytes of
// the output are 8 * s rows of N / 8 bytes, row 8 * h + k holding bit k of byte h of the elements
// 0 .. N - 1 in element order (element e at bit e % 8 of row byte e / 8); every byte from N * s on
// (the last n - N elements and any partial element) is copied unchanged. Decode is the inverse.
// The layout is stored inside compressed frames, so it is part of the archive format.
//
// Contract: s > 0 and src and dst are distinct, non-overlapping ranges of len bytes at any
// alignment (len need not be a multiple of s). Each call borrows one scratch buffer of at most
// N * s bytes (min(N, 4096) * s) from the pool, none when N is 0, and gives it back before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/dtype.h"
#include "kol/util/buf_pool.h"

namespace kol::codec::filter {

namespace bit_shuffle {

void encode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize, BufferPool& pool);
void decode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize, BufferPool& pool);

// Transposes an 8x8 bit matrix held little-endian in a word (row j = byte j, column k = bit k):
// byte k of the result holds bit k of byte j of x in its bit j. It is its own inverse.
constexpr std::uint64_t transpose8x8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

}  // namespace bit_shuffle

// The filter form used by the codec: the element type supplies s; scratch comes from the pool.
struct BitShuffleFilter {
  static void encode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype, BufferPool& pool);
  static void decode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype, BufferPool& pool);
};

}  // namespace kol::codec::filter
