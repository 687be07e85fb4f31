// Byte shuffle: the reversible reordering that gathers byte h of every element into byte plane h.
// For n = len / s elements of s bytes, encode writes dst[h * n + i] = src[i * s + h] (memory order,
// whatever the element type's own byte order) and decode is its exact inverse. The layout is stored
// inside compressed frames, so it is part of the archive format.
//
// Contract of every routine here: s > 0, len is a multiple of s, and src and dst are distinct,
// non-overlapping ranges of len bytes at any alignment. Item sizes 1, 2, 4, 8 and 16 take fast
// paths, in vectors as wide as the processor has (see Isa); every other size takes the generic
// path, whose output the fast paths equal byte for byte.
// `decode_streaming` writes the same bytes as `decode` with streaming stores, which bypass the
// cache: only for large final output that nobody reads soon, never for a buffer read right after.
// `decode_rows` undoes the shuffle of only some elements of a block, run by run, straight into
// their places in a strided destination (a window of a larger array): the bytes of each run
// equal those `decode` gives the same elements. `encode_rows` is its inverse: it shuffles runs
// read from a window of a larger array straight into their places in a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kol/dtype.h"
#include "kol/util/buf_pool.h"

namespace kol::codec::filter {

namespace byte_shuffle {

void encode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize);
void decode(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize);
// Streams the item sizes 1, 2, 4, 8 and 16 when dst is a multiple of the item size (plain stores
// before the first and after the last 16-byte boundary); otherwise, and on platforms without
// streaming stores, it is `decode`. The streamed bytes are fenced before it returns.
void decode_streaming(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize);

// Runs of elements of one shuffled block: run r covers elements [first + r * src_step, + count)
// of the block and lies at r * dst_step bytes in the array, its elements back to back. The names
// are those of decoding, which reads the block and writes the array.
struct RowRuns {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t rows = 0;
  std::size_t src_step = 0;  // elements
  std::size_t dst_step = 0;  // bytes
};
// src holds the n elements of a shuffled block (plane h at src + h * n); every run lies inside
// the block (an internal failure otherwise) and no destination run overlaps src or another run.
// With `streaming`, runs are written with streaming stores where the item size has a fast path
// and every run starts at a multiple of the item size (fenced before it returns); otherwise, and
// without it, with plain stores.
void decode_rows(const std::byte* src, std::size_t n, const RowRuns& rows, std::byte* dst, std::size_t itemsize,
                 bool streaming);
// Run r is read from src + r * dst_step and shuffled into the block of n elements whose plane h
// starts at dst + h * n; elements of the block outside every run are not written. Every run lies
// inside the block (an internal failure otherwise) and no run overlaps dst.
void encode_rows(const std::byte* src, const RowRuns& rows, std::byte* dst, std::size_t n, std::size_t itemsize);

// The instruction sets the fast paths come in; each writes the same bytes. SSE2 (NEON elsewhere)
// is the portable one; by default the routines use AVX2 where the processor has it, chosen at run
// time (AVX-512, faster alone, slowed whole-block decodes where measured).
enum class Isa : std::uint8_t { Portable, Avx2, Avx512 };
// Those this processor runs, in the order above.
std::span<const Isa> isas();
// "portable", "avx2" or "avx512".
const char* isa_name(Isa isa);
// While it lives, the routines called on this thread use `isa` instead (one of isas(), an internal
// failure otherwise): for tests and benchmarks that compare the paths. Scopes nest.
class ScopedIsa {
 public:
  explicit ScopedIsa(Isa isa);
  ~ScopedIsa();
  ScopedIsa(const ScopedIsa&) = delete;
  ScopedIsa& operator=(const ScopedIsa&) = delete;

 private:
  int saved_;
};

// The reference path for any item size; exposed so that the fast paths can be checked against it.
void encode_impl_generic(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize);
void decode_impl_generic(const std::byte* src, std::byte* dst, std::size_t len, std::size_t itemsize);

}  // namespace byte_shuffle

// The filter form used by the codec: the element type supplies s; the pool is not needed.
struct ByteShuffleFilter {
  static void encode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype, BufferPool& pool);
  static void decode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype, BufferPool& pool);
  static void decode_streaming(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                               BufferPool& pool);
};

}  // namespace kol::codec::filter
