// Internal to the shuffle filters: 16-byte vectors in the compiler's portable vector extension
// (SSE2 on x86-64, NEON on AArch64), loads and stores at any address through memcpy, streaming
// stores for output nobody reads soon, and the byte unpack step that both filters build their
// transposes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kol::codec::filter {

typedef std::uint8_t U8x16 __attribute__((vector_size(16)));
typedef std::uint64_t U64x2 __attribute__((vector_size(16)));

inline U8x16 load16(const std::byte* p) {
  U8x16 v;
  std::memcpy(&v, p, 16);
  return v;
}

inline void store16(std::byte* p, U8x16 v) { std::memcpy(p, &v, 16); }

// Streaming (non-temporal) stores write whole lines to memory without reading them first and
// without keeping them in the cache; they pay off only for large output that is not read again
// soon. `stream16` needs a 16-byte aligned p. Streamed bytes become visible to other threads in
// order only after `stream_fence`, which every routine that streams calls before it returns.
// Where there are none (`kStreamingStores` false) both are plain stores and no fence is needed.
#if defined(__SSE2__)
inline constexpr bool kStreamingStores = true;
inline void stream16(std::byte* p, U8x16 v) {
  // __m128i is declared may_alias, so this is no typed access of other objects.
  _mm_stream_si128(reinterpret_cast<__m128i*>(p), reinterpret_cast<__m128i>(v));
}
inline void stream_fence() { _mm_sfence(); }
#else
inline constexpr bool kStreamingStores = false;
inline void stream16(std::byte* p, U8x16 v) { store16(p, v); }
inline void stream_fence() {}
#endif

// Interleaves the low (high) halves of a and b: a0 b0 a1 b1 ... a7 b7 (a8 b8 ... a15 b15).
inline U8x16 unpack_lo(U8x16 a, U8x16 b) {
  return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline U8x16 unpack_hi(U8x16 a, U8x16 b) {
  return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}

// One level over an array of registers: every pair j, j | 2^P (bit P of j clear) becomes its
// low and high interleave. Seen as index bits (register bits above, 4 byte bits below), the byte
// bits move up by one, register bit P enters at byte bit 0 and the old byte bit 3 takes its place.
template <int P, int Count>
inline void unpack_level(U8x16* v) {
  constexpr int kBit = 1 << P;
#pragma GCC unroll 16
  for (int j = 0; j < Count; ++j) {
    if (j & kBit) continue;
    const U8x16 a = v[j];
    const U8x16 b = v[j | kBit];
    v[j] = unpack_lo(a, b);
    v[j | kBit] = unpack_hi(a, b);
  }
}

}  // namespace kol::codec::filter
