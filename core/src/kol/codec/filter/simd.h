// Internal to the shuffle filters: 16-byte vectors in the compiler's portable vector extension
// (SSE2 on x86-64, NEON on AArch64), loads and stores at any address through memcpy, streaming
// stores for output nobody reads soon, and the byte unpack step that both filters build their
// transposes from. The 32- and 64-byte vectors are for code compiled for AVX2 or AVX-512 (a
// function target): their unpacks work within each 16-byte lane, as the instructions do, so a
// wide register holds independent 16-byte transposes side by side. Their helpers are always
// inlined, so that they take the instructions of the function they land in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The helpers on wide vectors are only ever inlined into code compiled for their width, so the
// calling convention of wide vectors without it does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kol::codec::filter {

typedef std::uint8_t U8x16 __attribute__((vector_size(16)));
typedef std::uint64_t U64x2 __attribute__((vector_size(16)));
typedef std::uint8_t U8x32 __attribute__((vector_size(32)));
typedef std::uint64_t U64x4 __attribute__((vector_size(32)));
typedef std::uint8_t U8x64 __attribute__((vector_size(64)));
typedef std::uint64_t U64x8 __attribute__((vector_size(64)));

inline U8x16 load16(const std::byte* p) {
  U8x16 v;
  std::memcpy(&v, p, 16);
  return v;
}

inline void store16(std::byte* p, U8x16 v) { std::memcpy(p, &v, 16); }

// Any vector width.
template <class V>
[[gnu::always_inline]] inline V load(const std::byte* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(std::byte* p, V v) {
  std::memcpy(p, &v, sizeof(V));
}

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

// The same within each 16-byte lane of a wide vector.
[[gnu::always_inline]] inline U8x32 unpack_lo(U8x32 a, U8x32 b) {
  return __builtin_shufflevector(
      a, b, 0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39, 16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53,
      22, 54, 23, 55);
}
[[gnu::always_inline]] inline U8x32 unpack_hi(U8x32 a, U8x32 b) {
  return __builtin_shufflevector(
      a, b, 8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47, 24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29,
      61, 30, 62, 31, 63);
}
[[gnu::always_inline]] inline U8x64 unpack_lo(U8x64 a, U8x64 b) {
  return __builtin_shufflevector(
      a, b, 0, 64, 1, 65, 2, 66, 3, 67, 4, 68, 5, 69, 6, 70, 7, 71, 16, 80, 17, 81, 18, 82, 19, 83, 20, 84, 21, 85,
      22, 86, 23, 87, 32, 96, 33, 97, 34, 98, 35, 99, 36, 100, 37, 101, 38, 102, 39, 103, 48, 112, 49, 113, 50, 114,
      51, 115, 52, 116, 53, 117, 54, 118, 55, 119);
}
[[gnu::always_inline]] inline U8x64 unpack_hi(U8x64 a, U8x64 b) {
  return __builtin_shufflevector(
      a, b, 8, 72, 9, 73, 10, 74, 11, 75, 12, 76, 13, 77, 14, 78, 15, 79, 24, 88, 25, 89, 26, 90, 27, 91, 28, 92, 29,
      93, 30, 94, 31, 95, 40, 104, 41, 105, 42, 106, 43, 107, 44, 108, 45, 109, 46, 110, 47, 111, 56, 120, 57, 121,
      58, 122, 59, 123, 60, 124, 61, 125, 62, 126, 63, 127);
}

// One level over an array of registers: every pair j, j | 2^P (bit P of j clear) becomes its
// low and high interleave. Seen as index bits (register bits above, 4 byte bits below), the byte
// bits move up by one, register bit P enters at byte bit 0 and the old byte bit 3 takes its place.
template <int P, int Count, class V>
[[gnu::always_inline]] inline void unpack_level(V* v) {
  constexpr int kBit = 1 << P;
#pragma GCC unroll 16
  for (int j = 0; j < Count; ++j) {
    if (j & kBit) continue;
    const V a = v[j];
    const V b = v[j | kBit];
    v[j] = unpack_lo(a, b);
    v[j | kBit] = unpack_hi(a, b);
  }
}

}  // namespace kol::codec::filter

#pragma GCC diagnostic pop
