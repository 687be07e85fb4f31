// The byte filters of the block codec and their dispatch on a filter byte. A filter (`FilterImpl`)
// is a stateless pair encode / decode over a source and a destination of equal length that do not
// overlap; only the element type's item size is used, and the pool may lend scratch memory. All
// their failure conditions are preconditions of the caller (internal failures when broken).
#pragma once

#include <span>

#include "kol/codec/filter/bit_shuffle.h"
#include "kol/codec/filter/byte_shuffle.h"
#include "kol/codec/filter/kind.h"

namespace kol::codec::filter {

template <class F>
concept FilterImpl = requires(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                              BufferPool& pool) {
  F::encode(src, dst, dtype, pool);
  F::decode(src, dst, dtype, pool);
};
static_assert(FilterImpl<ByteShuffleFilter> && FilterImpl<BitShuffleFilter>);

// Value 1 names the bit shuffle; every other byte value is treated as the byte shuffle.
inline void encode(Filter f, std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                   BufferPool& pool) {
  if (f == Filter::BitShuffle) {
    BitShuffleFilter::encode(src, dst, dtype, pool);
  } else {
    ByteShuffleFilter::encode(src, dst, dtype, pool);
  }
}

inline void decode(Filter f, std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                   BufferPool& pool) {
  if (f == Filter::BitShuffle) {
    BitShuffleFilter::decode(src, dst, dtype, pool);
  } else {
    ByteShuffleFilter::decode(src, dst, dtype, pool);
  }
}

}  // namespace kol::codec::filter
