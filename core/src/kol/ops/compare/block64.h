// Whole-block forms of the tests over 64-bit elements (f64, i64, u64), which the compiler does not
// vectorise at the baseline x86-64 target: SSE2 has no 64-bit integer compare and no pack from
// 64-bit masks to bytes. Each test makes one all-ones or all-zero 64-bit mask per element; 16
// masks pack into 16 bytes of 0 or 1. The results are those of the element kernels: f64 tests
// are IEEE (a NaN is unordered), integers compare over their full width in their own order.
//
// A test kernel derives from `Blocks<its test>`; where SSE2 is missing that base is empty and the
// kernels keep their element form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kol/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kol::ops::compare::block64 {

enum class Test { Less, LessEqual, Equal, NotEqual };

#if defined(__SSE2__)

template <class T>
inline constexpr bool kServes = std::is_same_v<T, double> || std::is_same_v<T, std::int64_t> ||
                                std::is_same_v<T, std::uint64_t>;

// a < b per 64-bit lane, `kFlip` the bits that make both halves (unsigned) or the low half only
// (signed) compare as unsigned 32-bit numbers: the high halves decide unless they are equal.
template <std::uint64_t kFlip>
inline __m128i less_i64(__m128i a, __m128i b) {
  const __m128i flip = _mm_set1_epi64x(static_cast<std::int64_t>(kFlip));
  const __m128i fa = _mm_xor_si128(a, flip), fb = _mm_xor_si128(b, flip);
  const __m128i gt = _mm_cmpgt_epi32(fb, fa);
  const __m128i eq = _mm_cmpeq_epi32(fa, fb);
  const __m128i hi = _mm_or_si128(gt, _mm_and_si128(eq, _mm_slli_epi64(gt, 32)));
  return _mm_shuffle_epi32(hi, _MM_SHUFFLE(3, 3, 1, 1));
}

inline __m128i equal_i64(__m128i a, __m128i b) {
  const __m128i eq = _mm_cmpeq_epi32(a, b);
  return _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
}

// The mask of two elements (a[0..1] against b[0..1]); inverted for LessEqual and NotEqual on
// integers (the caller's final AND keeps bit 0 of each byte, so an inversion is an XOR).
template <Test kTest, class T>
inline __m128i mask2(const T* a, const T* b) {
  if constexpr (std::is_same_v<T, double>) {
    const __m128d x = _mm_loadu_pd(a), y = _mm_loadu_pd(b);
    if constexpr (kTest == Test::Less) return _mm_castpd_si128(_mm_cmplt_pd(x, y));
    if constexpr (kTest == Test::LessEqual) return _mm_castpd_si128(_mm_cmple_pd(x, y));
    if constexpr (kTest == Test::Equal) return _mm_castpd_si128(_mm_cmpeq_pd(x, y));
    if constexpr (kTest == Test::NotEqual) return _mm_castpd_si128(_mm_cmpneq_pd(x, y));
  } else {
    constexpr std::uint64_t kFlip = std::is_signed_v<T> ? 0x0000000080000000u : 0x8000000080000000u;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i ones = _mm_set1_epi32(-1);
    if constexpr (kTest == Test::Less) return less_i64<kFlip>(x, y);
    if constexpr (kTest == Test::LessEqual) return _mm_xor_si128(less_i64<kFlip>(y, x), ones);
    if constexpr (kTest == Test::Equal) return equal_i64(x, y);
    if constexpr (kTest == Test::NotEqual) return _mm_xor_si128(equal_i64(x, y), ones);
  }
}

// out[i] = test(a[i], b[i]) as 0 or 1, for G elements (a multiple of 16).
template <Test kTest, std::size_t G, class T>
inline void run(const T* a, const T* b, Bool* out) {
  static_assert(G % 16 == 0);
  for (std::size_t i = 0; i < G; i += 16) {
    __m128 w[4];
    for (std::size_t k = 0; k < 4; ++k) {
      const __m128i lo = mask2<kTest>(a + i + 4 * k, b + i + 4 * k);
      const __m128i hi = mask2<kTest>(a + i + 4 * k + 2, b + i + 4 * k + 2);
      // The low 32 bits of each 64-bit mask, four elements in one register.
      w[k] = _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
    }
    const __m128i h0 = _mm_packs_epi32(_mm_castps_si128(w[0]), _mm_castps_si128(w[1]));
    const __m128i h1 = _mm_packs_epi32(_mm_castps_si128(w[2]), _mm_castps_si128(w[3]));
    const __m128i bytes = _mm_and_si128(_mm_packs_epi16(h0, h1), _mm_set1_epi8(1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
}

// The base of a test kernel: its `block<G>` over 64-bit elements.
template <Test kTest>
struct Blocks {
  template <std::size_t G, class T>
    requires kServes<T>
  [[gnu::always_inline]] void block(const T* a, const T* b, Bool* out) const {
    run<kTest, G>(a, b, out);
  }
};
#else

template <Test>
struct Blocks {};
#endif

}  // namespace kol::ops::compare::block64
