#include "kol/codec/filter/byte_shuffle.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kol/codec/filter/simd.h"
#include "kol/util/assert.h"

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

template <const Plan& P, int L = 0>
inline void run_levels(U8x16* v) {
  if constexpr (L < P.nlevels) {
    unpack_level<P.pos[L], 16>(v);
    run_levels<P, L + 1>(v);
  }
}

// Elements [first, first + count) of a block of n elements whose plane h starts at dst + h * n,
// read back to back from src.
template <int K>
void encode_impl(const std::byte* src, std::byte* dst, std::size_t n, std::size_t first, std::size_t count) {
  constexpr std::size_t S = std::size_t{1} << K;
  constexpr std::size_t E = 256 / S;
  // Chunks per step. Planes lie n bytes apart and often share cache sets; with 8 or 16 planes,
  // revisiting a partly written line of each plane once per chunk evicts it between visits, so
  // those sizes gather 256 bytes of every plane in a local buffer and write each run at once.
  constexpr std::size_t R = E >= 64 ? 1 : 256 / E;
  constexpr const Plan& plan = kEncodePlan<K>;
  std::byte* planes[S];
  for (std::size_t h = 0; h < S; ++h) planes[h] = dst + h * n + first;
  const std::size_t full = count & ~(E * R - 1);
  for (std::size_t b = 0; b < full; b += E * R) {
    if constexpr (R == 1) {
      U8x16 v[16];
      const std::byte* chunk = src + b * S;
      for (int j = 0; j < 16; ++j) v[j] = load16(chunk + 16 * plan.chunk[j]);
      run_levels<plan>(v);
      for (int j = 0; j < 16; ++j) store16(planes[plan.plane[j]] + b + 16 * plan.column[j], v[j]);
    } else {
      alignas(16) std::byte stage[S][E * R];
      for (std::size_t r = 0; r < R; ++r) {
        U8x16 v[16];
        const std::byte* chunk = src + (b + r * E) * S;
        for (int j = 0; j < 16; ++j) v[j] = load16(chunk + 16 * plan.chunk[j]);
        run_levels<plan>(v);
        for (int j = 0; j < 16; ++j) store16(&stage[plan.plane[j]][r * E + 16 * plan.column[j]], v[j]);
      }
      for (std::size_t h = 0; h < S; ++h) std::memcpy(planes[h] + b, stage[h], E * R);
    }
  }
  for (std::size_t i = full; i < count; ++i) {
    for (std::size_t h = 0; h < S; ++h) planes[h][i] = src[i * S + h];
  }
}

// Elements [first, first + count) of a block of n elements whose plane h starts at src + h * n,
// stored from dst on. With Stream, the vector stores are streaming stores, which must be 16-byte
// aligned: chunk stores land at dst + b * S + 16 * c, so the chunks start after the head elements
// that bring dst + b * S to a 16-byte boundary (the caller guarantees dst is a multiple of S, so
// some do). The caller fences the streamed bytes.
template <int K, bool Stream>
void decode_impl(const std::byte* src, std::size_t n, std::size_t first, std::size_t count, std::byte* dst) {
  constexpr std::size_t S = std::size_t{1} << K;
  constexpr std::size_t E = 256 / S;
  constexpr const Plan& plan = kDecodePlan<K>;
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
  for (; count - b >= E; b += E) {
    U8x16 v[16];
    for (int j = 0; j < 16; ++j) v[j] = load16(planes[plan.plane[j]] + b + 16 * plan.column[j]);
    run_levels<plan>(v);
    std::byte* chunk = dst + b * S;
    if constexpr (Stream) {
      for (int j = 0; j < 16; ++j) stream16(chunk + 16 * plan.chunk[j], v[j]);
    } else {
      for (int j = 0; j < 16; ++j) store16(chunk + 16 * plan.chunk[j], v[j]);
    }
  }
  elements(b, count);
}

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
// their places of the shuffled block at dst; `k` is fast_path's answer.
void encode_run(const std::byte* src, std::byte* dst, std::size_t n, std::size_t first, std::size_t count,
                std::size_t itemsize, int k) {
  switch (k) {
    case 0:
      if (count != 0) std::memcpy(dst + first, src, count);
      return;
    case 1: return encode_impl<1>(src, dst, n, first, count);
    case 2: return encode_impl<2>(src, dst, n, first, count);
    case 3: return encode_impl<3>(src, dst, n, first, count);
    case 4: return encode_impl<4>(src, dst, n, first, count);
    default: return encode_range_generic(src, dst, n, first, count, itemsize);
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
                std::size_t itemsize, int k, bool stream) {
  if (stream) {
    switch (k) {
      case 0: return stream_copy(src + first, dst, count);
      case 1: return decode_impl<1, true>(src, n, first, count, dst);
      case 2: return decode_impl<2, true>(src, n, first, count, dst);
      case 3: return decode_impl<3, true>(src, n, first, count, dst);
      case 4: return decode_impl<4, true>(src, n, first, count, dst);
    }
  }
  switch (k) {
    case 0:
      if (count != 0) std::memcpy(dst, src + first, count);
      return;
    case 1: return decode_impl<1, false>(src, n, first, count, dst);
    case 2: return decode_impl<2, false>(src, n, first, count, dst);
    case 3: return decode_impl<3, false>(src, n, first, count, dst);
    case 4: return decode_impl<4, false>(src, n, first, count, dst);
    default: return decode_range_generic(src, n, first, count, dst, itemsize);
  }
}

}  // namespace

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
  encode_run(src, dst, n, 0, n, itemsize, fast_path(itemsize));
}

void decode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize) {
  check_args(len, itemsize);
  const std::size_t n = len / itemsize;
  decode_run(src, n, 0, n, dst, itemsize, fast_path(itemsize), false);
}

void decode_streaming(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize) {
  check_args(len, itemsize);
  const int k = fast_path(itemsize);
  // Without streaming stores, for the generic path, and where no element boundary of dst is
  // 16-byte aligned, the stores are decode's own.
  const bool stream = kStreamingStores && k >= 0 && reinterpret_cast<std::uintptr_t>(dst) % itemsize == 0;
  const std::size_t n = len / itemsize;
  decode_run(src, n, 0, n, dst, itemsize, k, stream);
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
  const std::size_t run_bytes = rows.count * itemsize;
  for (std::size_t r = 0; r < rows.rows; ++r) {
    // Runs a row apart defeat the hardware prefetchers, and a destination that is not in the
    // cache (a new array's pages, zeroed a while ago) would stall every store of a run on its
    // line: ask for the next run's lines while this one is written. Streamed runs need no lines.
    if (!stream && r + 1 < rows.rows) {
      const std::byte* next = dst + (r + 1) * rows.dst_step;
      for (std::size_t i = 0; i < run_bytes; i += 64) __builtin_prefetch(next + i, 1, 2);
    }
    decode_run(src, n, rows.first + r * rows.src_step, rows.count, dst + r * rows.dst_step, itemsize, k, stream);
  }
  if (stream) stream_fence();
}

void encode_rows(const std::byte* src, const RowRuns& rows, std::byte* dst, std::size_t n, std::size_t itemsize) {
  KOL_ASSERT(itemsize > 0, "byte shuffle of a zero item size");
  if (rows.rows == 0 || rows.count == 0) return;
  check_runs(n, rows);
  const int k = fast_path(itemsize);
  const std::size_t run_bytes = rows.count * itemsize;
  for (std::size_t r = 0; r < rows.rows; ++r) {
    // As in decode_rows: runs a row apart defeat the hardware prefetchers.
    if (r + 1 < rows.rows) {
      const std::byte* next = src + (r + 1) * rows.dst_step;
      for (std::size_t i = 0; i < run_bytes; i += 64) __builtin_prefetch(next + i, 0, 2);
    }
    encode_run(src + r * rows.dst_step, dst, n, rows.first + r * rows.src_step, rows.count, itemsize, k);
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
