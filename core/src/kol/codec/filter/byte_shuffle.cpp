#include "kol/codec/filter/byte_shuffle.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kol/codec/filter/simd.h"
#include "kol/util/assert.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define KOL_SHUFFLE_X86 1
#else
#define KOL_SHUFFLE_X86 0
#endif

namespace kol::codec::filter {

namespace byte_shuffle {

namespace {

// ---- 256-byte chunk transposes for s = 2^K, K = 1 .. 4 ----
//
// A chunk holds E = 256 / s elements, i.e. 16 vectors of 16 bytes. Its byte index has 8 bits: on
// the element side i * s + h (h in the low K bits), on the plane side h * E + i. Sixteen registers
// hold the chunk with 4 index bits selecting the register and 4 selecting the byte. One level of
// byte unpacks, pairing the registers that differ in register bit p, shifts the byte bits up by one,
// brings the index bit of p in at byte bit 0 and moves the old byte bit 3 to register bit p. Four
// levels turn the element side into the plane side (the byte bits must end as i0 .. i3) and K
// levels turn it back (the byte bits must end as the low 4 bits of i * s + h). `Plan` tracks which
// index bit sits where and records the register bit of each level and where each register is
// loaded from and stored to.
struct Plan {
  int nlevels = 0;
  int pos[4] = {};
  int plane[16] = {};   // plane side: the plane h of register j ...
  int column[16] = {};  // ... and its 16-byte column inside the chunk's E bytes of that plane
  int chunk[16] = {};   // element side: the 16-byte vector of the chunk
};

struct Labels {
  int reg[4];   // index bit held by register bit p
  int byte[4];  // index bit held by byte bit b
};

constexpr void run(Labels& l, Plan& plan, const int* alphas, int count) {
  for (int step = 0; step < count; ++step) {
    int p = 0;
    while (p < 4 && l.reg[p] != alphas[step]) ++p;
    if (p == 4) throw "index bit is not in a register bit";  // rejected at compile time
    plan.pos[plan.nlevels++] = p;
    const int kicked = l.byte[3];
    l.byte[3] = l.byte[2];
    l.byte[2] = l.byte[1];
    l.byte[1] = l.byte[0];
    l.byte[0] = alphas[step];
    l.reg[p] = kicked;
  }
}

// Register-side mappings: element side (byte bits are index bits 0..3), plane side (byte bits are
// i0 .. i3, index bits K .. K + 3).
constexpr void map_element_side(const Labels& l, Plan& plan) {
  for (int j = 0; j < 16; ++j) {
    int c = 0;
    for (int p = 0; p < 4; ++p) c |= ((j >> p) & 1) << (l.reg[p] - 4);
    plan.chunk[j] = c;
  }
}

constexpr void map_plane_side(const Labels& l, int k, Plan& plan) {
  for (int j = 0; j < 16; ++j) {
    int h = 0, col = 0;
    for (int p = 0; p < 4; ++p) {
      const int bit = (j >> p) & 1;
      if (l.reg[p] < k) {
        h |= bit << l.reg[p];
      } else {
        col |= bit << (l.reg[p] - k - 4);
      }
    }
    plan.plane[j] = h;
    plan.column[j] = col;
  }
}

constexpr Plan encode_plan(int k) {
  Plan plan;
  Labels l{{4, 5, 6, 7}, {0, 1, 2, 3}};
  map_element_side(l, plan);
  const int alphas[4] = {k + 3, k + 2, k + 1, k};
  run(l, plan, alphas, 4);
  map_plane_side(l, k, plan);
  return plan;
}

constexpr Plan decode_plan(int k) {
  Plan plan;
  // Register bits: the plane bits h0 .. h(k-1), then the high element bits i4 .. i(7-k).
  Labels l{{}, {k, k + 1, k + 2, k + 3}};
  for (int p = 0; p < 4; ++p) l.reg[p] = p < k ? p : p + 4;
  map_plane_side(l, k, plan);
  int alphas[4] = {};
  for (int step = 0; step < k; ++step) alphas[step] = k - 1 - step;
  run(l, plan, alphas, k);
  map_element_side(l, plan);
  return plan;
}

template <int K>
inline constexpr Plan kEncodePlan = encode_plan(K);
template <int K>
inline constexpr Plan kDecodePlan = decode_plan(K);

template <const Plan& P, int L = 0, class V>
[[gnu::always_inline]] inline void run_levels(V* v) {
  if constexpr (L < P.nlevels) {
    unpack_level<P.pos[L], 16>(v);
    run_levels<P, L + 1>(v);
  }
}

// The register of a plan that holds (or takes) element-side vector c of the chunk.
constexpr std::array<int, 16> element_registers(const Plan& plan) {
  std::array<int, 16> reg{};
  for (int j = 0; j < 16; ++j) reg[plan.chunk[j]] = j;
  return reg;
}
template <int K>
inline constexpr std::array<int, 16> kEncodeRegisters = element_registers(kEncodePlan<K>);
template <int K>
inline constexpr std::array<int, 16> kDecodeRegisters = element_registers(kDecodePlan<K>);

// ---- Wide vectors: L = sizeof(V) / 16 transposes side by side ----
//
// A wide register loaded from a plane holds the 16-byte columns c * L + l (lane l) of that plane,
// so lane l of the 16 registers is a transpose of its own; after it, lane l of the register of
// element-side vector c = q * S + r belongs at chunk byte 16 * (S * (L * q + l) + r). The L
// registers of r = m * L .. m * L + L - 1 (L divides S) thus fill, lane by lane, L runs of
// L * 16 contiguous bytes: transposing their lanes (an L x L transpose of 16-byte lanes) makes
// each run one register; encoding loads the runs and transposes their lanes back. With L = 1 all
// of this is the 16-byte transpose itself.

// out[k] lane i = in[i] lane k; its own inverse.
[[gnu::always_inline]] inline void lane_transpose(U8x16*) {}
[[gnu::always_inline]] inline void lane_transpose(U8x32* r) {
  const U64x4 a = reinterpret_cast<U64x4>(r[0]), b = reinterpret_cast<U64x4>(r[1]);
  r[0] = reinterpret_cast<U8x32>(__builtin_shufflevector(a, b, 0, 1, 4, 5));
  r[1] = reinterpret_cast<U8x32>(__builtin_shufflevector(a, b, 2, 3, 6, 7));
}
[[gnu::always_inline]] inline void lane_transpose(U8x64* r) {
  const U64x8 a = reinterpret_cast<U64x8>(r[0]), b = reinterpret_cast<U64x8>(r[1]);
  const U64x8 c = reinterpret_cast<U64x8>(r[2]), d = reinterpret_cast<U64x8>(r[3]);
  const U64x8 ab_lo = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
  const U64x8 ab_hi = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
  const U64x8 cd_lo = __builtin_shufflevector(c, d, 0, 1, 2, 3, 8, 9, 10, 11);
  const U64x8 cd_hi = __builtin_shufflevector(c, d, 4, 5, 6, 7, 12, 13, 14, 15);
  r[0] = reinterpret_cast<U8x64>(__builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5, 8, 9, 12, 13));
  r[1] = reinterpret_cast<U8x64>(__builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7, 10, 11, 14, 15));
  r[2] = reinterpret_cast<U8x64>(__builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5, 8, 9, 12, 13));
  r[3] = reinterpret_cast<U8x64>(__builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7, 10, 11, 14, 15));
}

// Streaming stores lane by lane: 16-byte alignment is all they need, and SSE2 has them.
template <class V>
[[gnu::always_inline]] inline void stream(std::byte* p, V v) {
  for (std::size_t l = 0; l < sizeof(V) / 16; ++l) {
    U8x16 lane;
    std::memcpy(&lane, reinterpret_cast<const std::byte*>(&v) + 16 * l, 16);
    stream16(p + 16 * l, lane);
  }
}

// Elements [b, count) (up to the last whole step) of a block of n elements whose plane h starts at
// planes[h] (already offset to the first element), read back to back from src; returns where it
// stopped. With Stage, a step gathers 256 bytes of every plane in a local buffer and writes each
// run at once: planes lie n bytes apart and often share cache sets, and with 8 or 16 planes,
// revisiting a partly written line of each plane once per chunk evicts it between visits.
template <class V, int K, bool Stage>
[[gnu::always_inline]] inline std::size_t encode_steps(const std::byte* src, std::byte* const* planes, std::size_t b,
                                                       std::size_t count) {
  constexpr std::size_t S = std::size_t{1} << K;
  constexpr std::size_t L = sizeof(V) / 16;
  constexpr std::size_t E = L * 256 / S;  // elements per chunk
  constexpr std::size_t R = Stage ? 256 / E : 1;
  static_assert(S >= L && R >= 1);
  constexpr const Plan& plan = kEncodePlan<K>;
  constexpr const std::array<int, 16>& reg = kEncodeRegisters<K>;
  alignas(64) std::byte stage[Stage ? S : 1][E * R];
  for (; count - b >= E * R; b += E * R) {
    for (std::size_t c = 0; c < R; ++c) {
      V v[16];
      const std::byte* chunk = src + (b + c * E) * S;
      for (std::size_t q = 0; q < 16 / S; ++q) {
        for (std::size_t m = 0; m < S / L; ++m) {
          V r[L];
          for (std::size_t k = 0; k < L; ++k) r[k] = load<V>(chunk + 16 * (S * (L * q + k) + m * L));
          lane_transpose(r);
          for (std::size_t i = 0; i < L; ++i) v[reg[q * S + m * L + i]] = r[i];
        }
      }
      run_levels<plan>(v);
      for (int j = 0; j < 16; ++j) {
        if constexpr (Stage) {
          store(&stage[plan.plane[j]][c * E + sizeof(V) * plan.column[j]], v[j]);
        } else {
          store(planes[plan.plane[j]] + b + sizeof(V) * plan.column[j], v[j]);
        }
      }
    }
    if constexpr (Stage) {
      for (std::size_t h = 0; h < S; ++h) std::memcpy(planes[h] + b, stage[h], E * R);
    }
  }
  return b;
}

// Elements [first, first + count) of a block of n elements whose plane h starts at dst + h * n,
// read back to back from src: the steps of V (a whole 16-byte path where V is wider), then
// element by element.
template <class V, int K>
[[gnu::always_inline]] inline void encode_body(const std::byte* src, std::byte* dst, std::size_t n, std::size_t first,
                                               std::size_t count) {
  constexpr std::size_t S = std::size_t{1} << K;
  std::byte* planes[S];
  for (std::size_t h = 0; h < S; ++h) planes[h] = dst + h * n + first;
  constexpr bool kStage = K >= 3;
  std::size_t b = encode_steps<V, K, kStage>(src, planes, 0, count);
  if constexpr (sizeof(V) > 16) b = encode_steps<U8x16, K, kStage>(src, planes, b, count);
  if constexpr (kStage) b = encode_steps<U8x16, K, false>(src, planes, b, count);
  for (std::size_t i = b; i < count; ++i) {
    for (std::size_t h = 0; h < S; ++h) planes[h][i] = src[i * S + h];
  }
}

// Elements [b, count) (up to the last whole chunk) of a block whose plane h starts at planes[h]
// (already offset to the first element), stored from dst on; returns where it stopped. With
// Stream the stores are streaming stores, which needs dst + b * S 16-byte aligned (every store
// then is); the caller fences the streamed bytes.
template <class V, int K, bool Stream>
[[gnu::always_inline]] inline std::size_t decode_steps(const std::byte* const* planes, std::size_t b,
                                                       std::size_t count, std::byte* dst) {
  constexpr std::size_t S = std::size_t{1} << K;
  constexpr std::size_t L = sizeof(V) / 16;
  constexpr std::size_t E = L * 256 / S;
  static_assert(S >= L);
  constexpr const Plan& plan = kDecodePlan<K>;
  constexpr const std::array<int, 16>& reg = kDecodeRegisters<K>;
  for (; count - b >= E; b += E) {
    V v[16];
    for (int j = 0; j < 16; ++j) v[j] = load<V>(planes[plan.plane[j]] + b + sizeof(V) * plan.column[j]);
    run_levels<plan>(v);
    std::byte* chunk = dst + b * S;
    for (std::size_t q = 0; q < 16 / S; ++q) {
      for (std::size_t m = 0; m < S / L; ++m) {
        V r[L];
        for (std::size_t i = 0; i < L; ++i) r[i] = v[reg[q * S + m * L + i]];
        lane_transpose(r);
        for (std::size_t k = 0; k < L; ++k) {
          std::byte* at = chunk + 16 * (S * (L * q + k) + m * L);
          if constexpr (Stream) {
            stream(at, r[k]);
          } else {
            store(at, r[k]);
          }
        }
      }
    }
  }
  return b;
}

// Elements [first, first + count) of a block of n elements whose plane h starts at src + h * n,
// stored from dst on. With Stream, the chunks start after the head elements that bring
// dst + b * S to a 16-byte boundary (the caller guarantees dst is a multiple of S, so some do).
// The caller fences the streamed bytes.
template <class V, int K, bool Stream>
[[gnu::always_inline]] inline void decode_body(const std::byte* src, std::size_t n, std::size_t first,
                                               std::size_t count, std::byte* dst) {
  constexpr std::size_t S = std::size_t{1} << K;
  const std::byte* planes[S];
  for (std::size_t h = 0; h < S; ++h) planes[h] = src + h * n + first;
  const auto elements = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      for (std::size_t h = 0; h < S; ++h) dst[i * S + h] = planes[h][i];
    }
  };
  std::size_t b = 0;
  if constexpr (Stream) {
    b = std::min(count, (16 - reinterpret_cast<std::uintptr_t>(dst) % 16) % 16 / S);
    elements(0, b);
  }
  b = decode_steps<V, K, Stream>(planes, b, count, dst);
  if constexpr (sizeof(V) > 16) b = decode_steps<U8x16, K, Stream>(planes, b, count, dst);
  elements(b, count);
}

// The kernels of one instruction set, as data: entry K - 1 serves item size 2^K.
using EncodeFn = void (*)(const std::byte*, std::byte*, std::size_t, std::size_t, std::size_t);
using DecodeFn = void (*)(const std::byte*, std::size_t, std::size_t, std::size_t, std::byte*);
struct Kernels {
  EncodeFn encode[4];
  DecodeFn decode[4];
  DecodeFn decode_stream[4];
};

// The widest vector of an instruction set that item size 2^K can use (one lane per plane at least).
template <int K>
using Portable = U8x16;
template <int K>
using Avx2 = U8x32;
template <int K>
using Avx512 = std::conditional_t<K >= 2, U8x64, U8x32>;

template <int K>
void encode_portable(const std::byte* src, std::byte* dst, std::size_t n, std::size_t first, std::size_t count) {
  encode_body<Portable<K>, K>(src, dst, n, first, count);
}
template <int K, bool Stream>
void decode_portable(const std::byte* src, std::size_t n, std::size_t first, std::size_t count, std::byte* dst) {
  decode_body<Portable<K>, K, Stream>(src, n, first, count, dst);
}
constexpr Kernels kPortable = {
    {encode_portable<1>, encode_portable<2>, encode_portable<3>, encode_portable<4>},
    {decode_portable<1, false>, decode_portable<2, false>, decode_portable<3, false>, decode_portable<4, false>},
    {decode_portable<1, true>, decode_portable<2, true>, decode_portable<3, true>, decode_portable<4, true>},
};

#if KOL_SHUFFLE_X86
template <int K>
[[gnu::target("avx2")]] void encode_avx2(const std::byte* src, std::byte* dst, std::size_t n, std::size_t first,
                                         std::size_t count) {
  encode_body<Avx2<K>, K>(src, dst, n, first, count);
}
template <int K, bool Stream>
[[gnu::target("avx2")]] void decode_avx2(const std::byte* src, std::size_t n, std::size_t first, std::size_t count,
                                         std::byte* dst) {
  decode_body<Avx2<K>, K, Stream>(src, n, first, count, dst);
}
template <int K>
[[gnu::target("avx512f,avx512bw")]] void encode_avx512(const std::byte* src, std::byte* dst, std::size_t n,
                                                       std::size_t first, std::size_t count) {
  encode_body<Avx512<K>, K>(src, dst, n, first, count);
}
template <int K, bool Stream>
[[gnu::target("avx512f,avx512bw")]] void decode_avx512(const std::byte* src, std::size_t n, std::size_t first,
                                                       std::size_t count, std::byte* dst) {
  decode_body<Avx512<K>, K, Stream>(src, n, first, count, dst);
}
constexpr Kernels kAvx2 = {
    {encode_avx2<1>, encode_avx2<2>, encode_avx2<3>, encode_avx2<4>},
    {decode_avx2<1, false>, decode_avx2<2, false>, decode_avx2<3, false>, decode_avx2<4, false>},
    {decode_avx2<1, true>, decode_avx2<2, true>, decode_avx2<3, true>, decode_avx2<4, true>},
};
constexpr Kernels kAvx512 = {
    {encode_avx512<1>, encode_avx512<2>, encode_avx512<3>, encode_avx512<4>},
    {decode_avx512<1, false>, decode_avx512<2, false>, decode_avx512<3, false>, decode_avx512<4, false>},
    {decode_avx512<1, true>, decode_avx512<2, true>, decode_avx512<3, true>, decode_avx512<4, true>},
};
#endif

// The identity layout of item size 1 with streaming stores: plain copies up to the first 16-byte
// boundary of dst and after the last one. The caller fences the streamed bytes.
void stream_copy(const std::byte* src, std::byte* dst, std::size_t len) {
  const std::size_t head = std::min(len, (16 - reinterpret_cast<std::uintptr_t>(dst) % 16) % 16);
  if (head != 0) std::memcpy(dst, src, head);
  std::size_t i = head;
  for (; len - i >= 64; i += 64) {
    const U8x16 a = load16(src + i), b = load16(src + i + 16), c = load16(src + i + 32), d = load16(src + i + 48);
    stream16(dst + i, a);
    stream16(dst + i + 16, b);
    stream16(dst + i + 32, c);
    stream16(dst + i + 48, d);
  }
  for (; len - i >= 16; i += 16) stream16(dst + i, load16(src + i));
  if (len != i) std::memcpy(dst + i, src + i, len - i);
}

// Elements per pass of the generic path: each pass reads s * kGenericRun bytes s times, which stay
// in the first-level cache, instead of sweeping the whole block once per plane.
constexpr std::size_t kGenericRun = 256;


void check_args(std::size_t len, std::size_t itemsize) {
  KOL_ASSERT(itemsize > 0, "byte shuffle of a zero item size");
  KOL_ASSERT(len % itemsize == 0, "byte shuffle length {} is not a multiple of the item size {}", len, itemsize);
}

// Every run of a non-empty set lies inside the block of n elements: the last ends inside it and
// every earlier one starts before it, so none wraps.
void check_runs(std::size_t n, const RowRuns& rows) {
  KOL_ASSERT(rows.first <= n && rows.count <= n - rows.first &&
                 rows.rows - 1 <= (n - rows.first - rows.count) / std::max<std::size_t>(rows.src_step, 1),
             "byte shuffle rows of {} x {} elements from element {} (step {}) in a block of {}", rows.rows, rows.count,
             rows.first, rows.src_step, n);
}

// The fast path for an item size, or -1 for the generic path: log2(s) when s is 2, 4, 8 or 16.
int fast_path(std::size_t itemsize) {
  if ((itemsize & (itemsize - 1)) != 0 || itemsize > 16) return -1;
  return std::countr_zero(itemsize);
}

void encode_range_generic(const std::byte* src, std::byte* dst, std::size_t n, std::size_t first, std::size_t count,
                          std::size_t itemsize) {
  for (std::size_t i0 = 0; i0 < count; i0 += kGenericRun) {
    const std::size_t run = std::min(kGenericRun, count - i0);
    for (std::size_t h = 0; h < itemsize; ++h) {
      const std::byte* s = src + i0 * itemsize + h;
      std::byte* d = dst + h * n + first + i0;
      for (std::size_t i = 0; i < run; ++i, s += itemsize) d[i] = *s;
    }
  }
}

// Elements [first, first + count) of a block of n elements, read back to back from src, into
// their places of the shuffled block at dst; `k` is fast_path's answer and `kern` the kernels of
// the instruction set in use.
void encode_run(const std::byte* src, std::byte* dst, std::size_t n, std::size_t first, std::size_t count,
                std::size_t itemsize, int k, const Kernels& kern) {
  if (k == 0) {
    if (count != 0) std::memcpy(dst + first, src, count);
  } else if (k > 0) {
    kern.encode[k - 1](src, dst, n, first, count);
  } else {
    encode_range_generic(src, dst, n, first, count, itemsize);
  }
}

void decode_range_generic(const std::byte* src, std::size_t n, std::size_t first, std::size_t count, std::byte* dst,
                          std::size_t itemsize) {
  for (std::size_t i0 = 0; i0 < count; i0 += kGenericRun) {
    const std::size_t run = std::min(kGenericRun, count - i0);
    for (std::size_t h = 0; h < itemsize; ++h) {
      const std::byte* s = src + h * n + first + i0;
      std::byte* d = dst + i0 * itemsize + h;
      for (std::size_t i = 0; i < run; ++i, d += itemsize) *d = s[i];
    }
  }
}

// Elements [first, first + count) of a shuffled block of n elements to dst: `k` is fast_path's
// answer; with `stream` (only for a fast path, with dst a multiple of the item size) the stores
// are streaming stores, which the caller fences.
void decode_run(const std::byte* src, std::size_t n, std::size_t first, std::size_t count, std::byte* dst,
                std::size_t itemsize, int k, const Kernels& kern, bool stream) {
  if (k == 0) {
    if (stream) {
      stream_copy(src + first, dst, count);
    } else if (count != 0) {
      std::memcpy(dst, src + first, count);
    }
  } else if (k > 0) {
    (stream ? kern.decode_stream : kern.decode)[k - 1](src, n, first, count, dst);
  } else {
    decode_range_generic(src, n, first, count, dst, itemsize);
  }
}

// The kernels of the instruction set that the calling thread uses.
thread_local int t_forced = -1;

const Kernels& kernels_of(Isa isa) {
#if KOL_SHUFFLE_X86
  if (isa == Isa::Avx512) return kAvx512;
  if (isa == Isa::Avx2) return kAvx2;
#endif
  (void)isa;
  return kPortable;
}

// AVX2 where the processor has it. The 512-bit kernels are faster on their own but made whole
// block decodes slower where measured: each block alternates zstd's scalar code with the kernel,
// and the core runs wide instructions at a lower clock for a while after each switch.
const Kernels& current_kernels() {
  static const Kernels& best = kernels_of(isas().size() > 1 ? Isa::Avx2 : Isa::Portable);
  return t_forced < 0 ? best : kernels_of(static_cast<Isa>(t_forced));
}

}  // namespace

std::span<const Isa> isas() {
  static const auto detected = [] {
    std::array<Isa, 3> list{Isa::Portable};
    std::size_t count = 1;
#if KOL_SHUFFLE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      list[count++] = Isa::Avx2;
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) list[count++] = Isa::Avx512;
    }
#endif
    return std::pair{list, count};
  }();
  return {detected.first.data(), detected.second};
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable: return "portable";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "?";
}

ScopedIsa::ScopedIsa(Isa isa) : saved_(t_forced) {
  KOL_ASSERT(std::ranges::find(isas(), isa) != isas().end(), "byte shuffle instruction set {} is not available",
             static_cast<int>(isa));
  t_forced = static_cast<int>(isa);
}

ScopedIsa::~ScopedIsa() { t_forced = saved_; }

void encode_impl_generic(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize) {
  check_args(len, itemsize);
  encode_range_generic(src, dst, len / itemsize, 0, len / itemsize, itemsize);
}

void decode_impl_generic(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize) {
  check_args(len, itemsize);
  decode_range_generic(src, len / itemsize, 0, len / itemsize, dst, itemsize);
}

void encode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize) {
  check_args(len, itemsize);
  const std::size_t n = len / itemsize;
  encode_run(src, dst, n, 0, n, itemsize, fast_path(itemsize), current_kernels());
}

void decode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize) {
  check_args(len, itemsize);
  const std::size_t n = len / itemsize;
  decode_run(src, n, 0, n, dst, itemsize, fast_path(itemsize), current_kernels(), false);
}

void decode_streaming(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize) {
  check_args(len, itemsize);
  const int k = fast_path(itemsize);
  // Without streaming stores, for the generic path, and where no element boundary of dst is
  // 16-byte aligned, the stores are decode's own.
  const bool stream = kStreamingStores && k >= 0 && reinterpret_cast<std::uintptr_t>(dst) % itemsize == 0;
  const std::size_t n = len / itemsize;
  decode_run(src, n, 0, n, dst, itemsize, k, current_kernels(), stream);
  if (stream) stream_fence();
}

void decode_rows(const std::byte* src, std::size_t n, const RowRuns& rows, std::byte* dst, std::size_t itemsize,
                 bool streaming) {
  KOL_ASSERT(itemsize > 0, "byte shuffle of a zero item size");
  if (rows.rows == 0 || rows.count == 0) return;
  check_runs(n, rows);
  const int k = fast_path(itemsize);
  // Streaming needs every run to start at an element boundary that a 16-byte boundary can share.
  const bool stream = streaming && kStreamingStores && k >= 0 &&
                      reinterpret_cast<std::uintptr_t>(dst) % itemsize == 0 && rows.dst_step % itemsize == 0;
  const Kernels& kern = current_kernels();
  const std::size_t run_bytes = rows.count * itemsize;
  for (std::size_t r = 0; r < rows.rows; ++r) {
    // Runs a row apart defeat the hardware prefetchers, and a destination that is not in the
    // cache (a new array's pages, zeroed a while ago) would stall every store of a run on its
    // line: ask for the next run's lines while this one is written. Streamed runs need no lines.
    if (!stream && r + 1 < rows.rows) {
      const std::byte* next = dst + (r + 1) * rows.dst_step;
      for (std::size_t i = 0; i < run_bytes; i += 64) __builtin_prefetch(next + i, 1, 2);
    }
    decode_run(src, n, rows.first + r * rows.src_step, rows.count, dst + r * rows.dst_step, itemsize, k, kern,
               stream);
  }
  if (stream) stream_fence();
}

void encode_rows(const std::byte* src, const RowRuns& rows, std::byte* dst, std::size_t n, std::size_t itemsize) {
  KOL_ASSERT(itemsize > 0, "byte shuffle of a zero item size");
  if (rows.rows == 0 || rows.count == 0) return;
  check_runs(n, rows);
  const int k = fast_path(itemsize);
  const Kernels& kern = current_kernels();
  const std::size_t run_bytes = rows.count * itemsize;
  for (std::size_t r = 0; r < rows.rows; ++r) {
    // As in decode_rows: runs a row apart defeat the hardware prefetchers.
    if (r + 1 < rows.rows) {
      const std::byte* next = src + (r + 1) * rows.dst_step;
      for (std::size_t i = 0; i < run_bytes; i += 64) __builtin_prefetch(next + i, 0, 2);
    }
    encode_run(src + r * rows.dst_step, dst, n, rows.first + r * rows.src_step, rows.count, itemsize, k, kern);
  }
}

}  // namespace byte_shuffle

void ByteShuffleFilter::encode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                               BufferPool& /*pool*/) {
  KOL_ASSERT(src.size() == dst.size(), "filter source of {} bytes and destination of {} bytes", src.size(), dst.size());
  byte_shuffle::encode(src.data(), dst.data(), src.size(), dtype.itemsize());
}

void ByteShuffleFilter::decode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                               BufferPool& /*pool*/) {
  KOL_ASSERT(src.size() == dst.size(), "filter source of {} bytes and destination of {} bytes", src.size(), dst.size());
  byte_shuffle::decode(src.data(), dst.data(), src.size(), dtype.itemsize());
}

void ByteShuffleFilter::decode_streaming(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                                         BufferPool& /*pool*/) {
  KOL_ASSERT(src.size() == dst.size(), "filter source of {} bytes and destination of {} bytes", src.size(), dst.size());
  byte_shuffle::decode_streaming(src.data(), dst.data(), src.size(), dtype.itemsize());
}

}  // namespace kol::codec::filter
