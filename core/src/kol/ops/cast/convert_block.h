// Whole-block conversions for the pairs whose rule the compiler will not vectorise on its own:
// f32 to the integers of at most 32 bits (the saturation and NaN selects become branches). Each
// gives, for every input, exactly the result of `convert` (the cast tests compare both on every
// edge value); other pairs have no block form and run element by element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kol::ops::cast {

#if defined(__SSE2__)

template <class S, class D>
inline constexpr bool kHasBlockConvert =
    std::is_same_v<S, float> && (std::is_same_v<D, std::int8_t> || std::is_same_v<D, std::uint8_t> ||
                                 std::is_same_v<D, std::int16_t> || std::is_same_v<D, std::uint16_t> ||
                                 std::is_same_v<D, std::int32_t>);

namespace detail {

// Four floats truncated into i32, saturated, NaN to 0. The processor's conversion already gives
// INT32_MIN for everything at or below -2^31 (and for NaN and the top, fixed here).
inline __m128i f32x4_to_i32(__m128 v) {
  const __m128i r = _mm_cvttps_epi32(v);
  const __m128i top = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f)));
  const __m128i nan = _mm_castps_si128(_mm_cmpunord_ps(v, v));
  const __m128i saturated = _mm_or_si128(_mm_andnot_si128(top, r), _mm_and_si128(top, _mm_set1_epi32(0x7fffffff)));
  return _mm_andnot_si128(nan, saturated);
}

}  // namespace detail

// Converts `G` (a multiple of 16) elements from `in` to `out`.
template <class D, std::size_t G>
  requires kHasBlockConvert<float, D>
[[gnu::always_inline]] inline void convert_block(const float* in, D* out) {
  static_assert(G % 16 == 0);
  for (std::size_t j = 0; j < G; j += 16) {
    __m128i w[4];
    if constexpr (std::is_same_v<D, std::uint16_t>) {
      // Clamped into [0, 65535] as floats first (max gives its second operand for NaN: 0), then
      // shifted down by 32768 for the signed pack below.
      for (int q = 0; q < 4; ++q) {
        const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + j + 4 * q), _mm_setzero_ps()), _mm_set1_ps(65535.0f));
        w[q] = _mm_sub_epi32(_mm_cvttps_epi32(c), _mm_set1_epi32(32768));
      }
    } else {
      for (int q = 0; q < 4; ++q) w[q] = detail::f32x4_to_i32(_mm_loadu_ps(in + j + 4 * q));
    }
    auto* dst = reinterpret_cast<__m128i*>(out + j);
    if constexpr (std::is_same_v<D, std::int32_t>) {
      for (int q = 0; q < 4; ++q) _mm_storeu_si128(dst + q, w[q]);
    } else if constexpr (std::is_same_v<D, std::int16_t>) {
      _mm_storeu_si128(dst, _mm_packs_epi32(w[0], w[1]));
      _mm_storeu_si128(dst + 1, _mm_packs_epi32(w[2], w[3]));
    } else if constexpr (std::is_same_v<D, std::uint16_t>) {
      const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
      _mm_storeu_si128(dst, _mm_xor_si128(_mm_packs_epi32(w[0], w[1]), flip));
      _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_packs_epi32(w[2], w[3]), flip));
    } else {
      const __m128i lo = _mm_packs_epi32(w[0], w[1]), hi = _mm_packs_epi32(w[2], w[3]);
      if constexpr (std::is_same_v<D, std::int8_t>) {
        _mm_storeu_si128(dst, _mm_packs_epi16(lo, hi));
      } else {
        _mm_storeu_si128(dst, _mm_packus_epi16(lo, hi));
      }
    }
  }
}

#else

template <class S, class D>
inline constexpr bool kHasBlockConvert = false;

#endif

}  // namespace kol::ops::cast
