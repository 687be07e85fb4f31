// Whole-head folds of the selecting kernels over contiguous f32 and f64 runs and over bool bytes,
// in the forms the baseline x86-64 target runs fast. Each gives exactly the state of the lane fold
// it replaces (fold.h); the reasoning that makes it so is stated at each routine.
//
// The f32 and f64 forms use SSE2, which every x86-64 processor has; elsewhere `kHaveFloatHeads`
// is false and the kernels keep their lane folds. Inputs are element-aligned, not 16-byte aligned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kol::ops::reduce::heads {

// ---- bool bytes as 64-bit words ----

inline std::uint64_t load_word(const std::byte* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any of the `len` bytes (a multiple of 128) is nonzero.
inline bool any_nonzero(const std::byte* p, std::size_t len) {
  std::uint64_t acc[16] = {};
  for (std::size_t g = 0; g < len; g += 128) {
    for (std::size_t j = 0; j < 16; ++j) acc[j] |= load_word(p + g + 8 * j);
  }
  std::uint64_t r = 0;
  for (const std::uint64_t a : acc) r |= a;
  return r != 0;
}

// Whether any of the `len` bytes (a multiple of 128) is zero. (w - 0x01..01) & ~w & 0x80..80 is
// nonzero exactly when some byte of w is zero: the lowest zero byte borrows and sets its top bit,
// and no byte above a nonzero byte can be the first to borrow.
inline bool any_zero(const std::byte* p, std::size_t len) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  std::uint64_t acc[16] = {};
  for (std::size_t g = 0; g < len; g += 128) {
    for (std::size_t j = 0; j < 16; ++j) {
      const std::uint64_t w = load_word(p + g + 8 * j);
      acc[j] |= (w - kOnes) & ~w & kHigh;
    }
  }
  std::uint64_t r = 0;
  for (const std::uint64_t a : acc) r |= a;
  return r != 0;
}

// ---- f32 and f64 ----

#if defined(__SSE2__)

template <class T>
struct Sse;

template <>
struct Sse<double> {
  using V = __m128d;
  static constexpr std::size_t kPerReg = 2;
  static V load(const std::byte* p) { return _mm_loadu_pd(reinterpret_cast<const double*>(p)); }
  static V max(V a, V b) { return _mm_max_pd(a, b); }  // per lane: a > b ? a : b
  static V min(V a, V b) { return _mm_min_pd(a, b); }  // per lane: a < b ? a : b
  static V unord(V a, V b) { return _mm_cmpunord_pd(a, b); }
  static V eq(V a, V b) { return _mm_cmpeq_pd(a, b); }
  static V bor(V a, V b) { return _mm_or_pd(a, b); }
  static V splat(double x) { return _mm_set1_pd(x); }
  static V zero() { return _mm_setzero_pd(); }
  static int mask(V a) { return _mm_movemask_pd(a); }
  // Lane 0 of the halving combine of one register's lanes: step(L0, L1).
  template <bool kMax>
  static double combine(V r) {
    const V hi = _mm_unpackhi_pd(r, r);
    return _mm_cvtsd_f64(kMax ? _mm_max_sd(r, hi) : _mm_min_sd(r, hi));
  }
};

template <>
struct Sse<float> {
  using V = __m128;
  static constexpr std::size_t kPerReg = 4;
  static V load(const std::byte* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
  static V max(V a, V b) { return _mm_max_ps(a, b); }
  static V min(V a, V b) { return _mm_min_ps(a, b); }
  static V unord(V a, V b) { return _mm_cmpunord_ps(a, b); }
  static V eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
  static V bor(V a, V b) { return _mm_or_ps(a, b); }
  static V splat(float x) { return _mm_set1_ps(x); }
  static V zero() { return _mm_setzero_ps(); }
  static int mask(V a) { return _mm_movemask_ps(a); }
  // step(step(L0, L2), step(L1, L3)): the last two halvings of the combine.
  template <bool kMax>
  static float combine(V r) {
    const V h2 = _mm_movehl_ps(r, r);
    r = kMax ? _mm_max_ps(r, h2) : _mm_min_ps(r, h2);
    const V h1 = _mm_shuffle_ps(r, r, _MM_SHUFFLE(1, 1, 1, 1));
    return _mm_cvtss_f32(kMax ? _mm_max_ss(r, h1) : _mm_min_ss(r, h1));
  }
};

template <class T, bool kMax>
inline typename Sse<T>::V pick(typename Sse<T>::V a, typename Sse<T>::V b) {
  return kMax ? Sse<T>::max(a, b) : Sse<T>::min(a, b);
}

// The float min/max lane fold over `len` elements (a multiple of 128 bytes' worth: 8 registers),
// with its lanes held as 8 registers (lane j of the fold is element j % kPerReg of register
// j / kPerReg). Without a NaN the lane steps are exactly maxps/minps (first operand when it is
// strictly better, else the second: ties keep the later operand), and the halving combine pairs
// registers r and r + 4, r and r + 2, 0 and 1, then the lanes inside register 0, as the fold
// does. With any NaN in the head every lane path meets it in some step (N >= 2), so the fold
// gives the canonical NaN: `nan` is set and the caller returns that instead.
template <class T, bool kMax>
inline T min_max_head(const std::byte* p, std::size_t len, bool& nan) {
  using S = Sse<T>;
  using V = typename S::V;
  V r[8];
  V bad = S::zero();
  for (std::size_t k = 0; k < 8; ++k) r[k] = S::load(p + 16 * k);
  for (std::size_t k = 0; k < 8; k += 2) bad = S::bor(bad, S::unord(r[k], r[k + 1]));
  const std::size_t bytes = len * sizeof(T);
  for (std::size_t g = 128; g < bytes; g += 128) {
    V x[8];
    for (std::size_t k = 0; k < 8; ++k) x[k] = S::load(p + g + 16 * k);
    for (std::size_t k = 0; k < 8; k += 2) bad = S::bor(bad, S::unord(x[k], x[k + 1]));
    for (std::size_t k = 0; k < 8; ++k) r[k] = pick<T, kMax>(r[k], x[k]);
  }
  for (std::size_t h = 4; h >= 1; h /= 2) {
    for (std::size_t k = 0; k < h; ++k) r[k] = pick<T, kMax>(r[k], r[k + h]);
  }
  nan = S::mask(bad) != 0;
  return S::template combine<kMax>(r[0]);
}

// Position within [0, len) (len a multiple of 16) of the first element for which `hit` (a vector
// test) holds; `len` when none.
template <class T, class Hit>
inline std::size_t find_first(const std::byte* p, std::size_t len, Hit hit) {
  using S = Sse<T>;
  constexpr std::size_t kGroup = 16, kRegs = kGroup / S::kPerReg;
  for (std::size_t i = 0; i < len; i += kGroup) {
    typename S::V any = S::zero();
    for (std::size_t k = 0; k < kRegs; ++k) any = S::bor(any, hit(S::load(p + (i + k * S::kPerReg) * sizeof(T))));
    if (S::mask(any) == 0) continue;
    for (std::size_t k = 0; k < kRegs; ++k) {
      const int m = S::mask(hit(S::load(p + (i + k * S::kPerReg) * sizeof(T))));
      if (m != 0) return i + k * S::kPerReg + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
  }
  return len;
}

// The extreme of `len` elements (a multiple of 16), when none is a NaN; `nan` reports one.
// Without NaNs maxps/minps in any grouping give a value equal (as IEEE numbers) to the extreme.
template <class T, bool kMax>
inline T extreme(const std::byte* p, std::size_t len, bool& nan) {
  using S = Sse<T>;
  using V = typename S::V;
  constexpr std::size_t kGroup = 16, kRegs = kGroup / S::kPerReg;
  V r[kRegs];
  V bad = S::zero();
  for (std::size_t k = 0; k < kRegs; ++k) r[k] = S::load(p + k * 16);
  for (std::size_t k = 0; k < kRegs; k += 2) bad = S::bor(bad, S::unord(r[k], r[k + 1]));
  for (std::size_t i = kGroup; i < len; i += kGroup) {
    V x[kRegs];
    for (std::size_t k = 0; k < kRegs; ++k) x[k] = S::load(p + i * sizeof(T) + k * 16);
    for (std::size_t k = 0; k < kRegs; k += 2) bad = S::bor(bad, S::unord(x[k], x[k + 1]));
    for (std::size_t k = 0; k < kRegs; ++k) r[k] = pick<T, kMax>(r[k], x[k]);
  }
  for (std::size_t h = kRegs / 2; h >= 1; h /= 2) {
    for (std::size_t k = 0; k < h; ++k) r[k] = pick<T, kMax>(r[k], r[k + h]);
  }
  nan = S::mask(bad) != 0;
  return S::template combine<kMax>(r[0]);
}

// The position of the highest-ranked of `len` elements (a multiple of 16) in the order of the arg
// folds: the first NaN if there is one, else the first occurrence of the extreme value (-0 and +0
// equal). Works chunk by chunk (each chunk stays in the first-level cache): a chunk's extreme is
// located only when it beats the best so far, and the first NaN ends the search, since no later
// element outranks it.
template <class T, bool kMax>
inline std::size_t arg_extreme(const std::byte* p, std::size_t len) {
  using S = Sse<T>;
  constexpr std::size_t kChunk = 4096 / sizeof(T);
  std::size_t best = 0;
  T best_value{};
  for (std::size_t c = 0; c < len; c += kChunk) {
    const std::size_t m = std::min(kChunk, len - c);
    const std::byte* const q = p + c * sizeof(T);
    bool nan = false;
    const T e = extreme<T, kMax>(q, m, nan);
    if (nan) return c + find_first<T>(q, m, [](typename S::V x) { return S::unord(x, x); });
    if (c == 0 || (kMax ? best_value < e : e < best_value)) {
      const typename S::V ev = S::splat(e);
      best = c + find_first<T>(q, m, [ev](typename S::V x) { return S::eq(x, ev); });
      best_value = e;
    }
  }
  return best;
}
#else
#endif

}  // namespace kol::ops::reduce::heads
