#include "kol/codec/filter/bit_shuffle.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kol/codec/filter/byte_shuffle.h"
#include "kol/codec/filter/simd.h"
#include "kol/util/assert.h"

namespace kol::codec::filter {

namespace bit_shuffle {

namespace {

// The vector path reads 64-bit lanes as the little-endian words of the scalar transpose.
constexpr bool kVectorPath = std::endian::native == std::endian::little;

inline std::uint64_t load_le64(const std::byte* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  return x;
}

inline void store_le64(std::byte* p, std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  std::memcpy(p, &x, 8);
}

// transpose8x8 on both 64-bit lanes at once.
inline U8x16 transpose8x8_lanes(U8x16 v) {
  U64x2 x = std::bit_cast<U64x2>(v);
  U64x2 t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return std::bit_cast<U8x16>(x);
}

// 16 groups of 8 bytes held in 8 registers (register m: groups 2m and 2m + 1, byte k of a group at
// byte 8 * (group & 1) + k) are regrouped by byte position: 4 unpack levels over register bits
// 2, 1, 0, 2 leave byte k of the 16 groups, in group order, in register kRowRegister[k].
constexpr int kRowRegister[8] = {0, 4, 1, 5, 2, 6, 3, 7};

// One byte plane of g groups (8g bytes: byte h of 8g consecutive elements) into 8 row pieces of g
// bytes: piece k at rows + k * stride holds bit k of those bytes.
void plane_to_rows(const std::byte* plane, std::byte* rows, std::size_t stride, std::size_t g) {
  std::byte* row[8];
  for (int k = 0; k < 8; ++k) row[k] = rows + k * stride;
  std::size_t a = 0;
  if constexpr (kVectorPath) {
    for (; a + 16 <= g; a += 16) {
      U8x16 v[8];
      for (int m = 0; m < 8; ++m) v[m] = transpose8x8_lanes(load16(plane + 8 * a + 16 * m));
      unpack_level<2, 8>(v);
      unpack_level<1, 8>(v);
      unpack_level<0, 8>(v);
      unpack_level<2, 8>(v);
      for (int k = 0; k < 8; ++k) store16(row[k] + a, v[kRowRegister[k]]);
    }
  }
  for (; a < g; ++a) {
    const std::uint64_t y = transpose8x8(load_le64(plane + 8 * a));
    for (int k = 0; k < 8; ++k) row[k][a] = static_cast<std::byte>(static_cast<std::uint8_t>(y >> (8 * k)));
  }
}

// The inverse of plane_to_rows. Three unpack levels over register bits 2, 1, 0 turn 16 bytes of
// each of the 8 rows (register k) into 16 groups of 8 bytes (register m: groups 2m and 2m + 1).
void rows_to_plane(const std::byte* rows, std::size_t stride, std::byte* plane, std::size_t g) {
  const std::byte* row[8];
  for (int k = 0; k < 8; ++k) row[k] = rows + k * stride;
  std::size_t a = 0;
  if constexpr (kVectorPath) {
    for (; a + 16 <= g; a += 16) {
      U8x16 v[8];
      for (int k = 0; k < 8; ++k) v[k] = load16(row[k] + a);
      unpack_level<2, 8>(v);
      unpack_level<1, 8>(v);
      unpack_level<0, 8>(v);
      for (int m = 0; m < 8; ++m) store16(plane + 8 * a + 16 * m, transpose8x8_lanes(v[m]));
    }
  }
  for (; a < g; ++a) {
    std::uint64_t x = 0;
    for (int k = 0; k < 8; ++k) x |= std::uint64_t{static_cast<std::uint8_t>(row[k][a])} << (8 * k);
    store_le64(plane + 8 * a, transpose8x8(x));
  }
}

// Elements per tile: the tile's byte planes (kTile * s bytes of scratch) stay in the near caches
// between the byte shuffle and the transposes. A multiple of 128 keeps every tile but the last on
// the 16-group vector path.
constexpr std::size_t kTile = 4096;

struct Split {
  std::size_t n8;    // N: elements in the shuffled body, n rounded down to a multiple of 8
  std::size_t body;  // N * s bytes
};

Split split(std::size_t len, std::size_t itemsize) {
  KOL_ASSERT(itemsize > 0, "bit shuffle of a zero item size");
  const std::size_t n = len / itemsize;
  const std::size_t n8 = n & ~std::size_t{7};
  return {n8, n8 * itemsize};
}

}  // namespace

// The body is processed in tiles of elements: each tile is byte-shuffled into the scratch buffer,
// which then holds its byte planes, and each plane is transposed straight into its 8 rows of the
// destination (row 8h + k of the whole body starts at h * N + k * N / 8). Decode runs the same
// steps backwards. Source and destination are each touched once.
void encode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize, BufferPool& pool) {
  const auto [n8, body] = split(len, itemsize);
  if (n8 != 0) {
    const std::size_t tile = std::min(kTile, n8);
    const PoolBuf scratch = pool.get(tile * itemsize, Alignment::checked(16));
    const std::size_t stride = n8 / 8;
    for (std::size_t e0 = 0; e0 < n8; e0 += tile) {
      const std::size_t m = std::min(tile, n8 - e0);
      byte_shuffle::encode(src + e0 * itemsize, scratch.data(), m * itemsize, itemsize);
      for (std::size_t h = 0; h < itemsize; ++h) {
        plane_to_rows(scratch.data() + h * m, dst + h * n8 + e0 / 8, stride, m / 8);
      }
    }
  }
  if (len > body) std::memcpy(dst + body, src + body, len - body);
}

void decode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize, BufferPool& pool) {
  const auto [n8, body] = split(len, itemsize);
  if (n8 != 0) {
    const std::size_t tile = std::min(kTile, n8);
    const PoolBuf scratch = pool.get(tile * itemsize, Alignment::checked(16));
    const std::size_t stride = n8 / 8;
    for (std::size_t e0 = 0; e0 < n8; e0 += tile) {
      const std::size_t m = std::min(tile, n8 - e0);
      for (std::size_t h = 0; h < itemsize; ++h) {
        rows_to_plane(src + h * n8 + e0 / 8, stride, scratch.data() + h * m, m / 8);
      }
      byte_shuffle::decode(scratch.data(), dst + e0 * itemsize, m * itemsize, itemsize);
    }
  }
  if (len > body) std::memcpy(dst + body, src + body, len - body);
}

}  // namespace bit_shuffle

void BitShuffleFilter::encode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                              BufferPool& pool) {
  KOL_ASSERT(src.size() == dst.size(), "filter source of {} bytes and destination of {} bytes", src.size(), dst.size());
  bit_shuffle::encode(src.data(), dst.data(), src.size(), dtype.itemsize(), pool);
}

void BitShuffleFilter::decode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                              BufferPool& pool) {
  KOL_ASSERT(src.size() == dst.size(), "filter source of {} bytes and destination of {} bytes", src.size(), dst.size());
  bit_shuffle::decode(src.data(), dst.data(), src.size(), dtype.itemsize(), pool);
}

}  // namespace kol::codec::filter
