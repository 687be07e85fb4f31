// Times compacting a smooth f64 array (sin over the flat index, 64 KiB blocks, level 3, byte
// shuffle) with `array::compact_storage` from a Plain source against compressing the same blocks
// with zstd alone (one reused context, level 3, frames written back to back into one buffer).
// Prints the best time of one whole-array pass per case and the ratio zstd time / case time (1.0 =
// as fast as zstd alone; goal for kol at least 0.9). The cases:
//   zstd             blocks shuffled beforehand, output preallocated and already touched: the
//                    bare compression speed, less work than any compaction does.
//   zstd-fresh       the same into a fresh, untouched heap allocation each round, whose 4 KiB pages
//                    fault in as written.
//   shuf+zstd        kol's work done by hand: each block is byte-shuffled from the source into one
//                    scratch block, then compressed into the touched output.
//   shuf+zstd-fresh  the same into a fresh data section of the kind a Compact owns (`BlockData`:
//                    an anonymous mapping advised for huge pages): the same work as kol, and the
//                    fair floor of a compaction that returns new memory.
//   kol              compact_storage: region reads, shuffle, compression in place into the
//                    builder's data section, the location table and the final trim.
// The last line gives kol against the same-work reference.
//
// Cases alternate within each round so that outside load hits all alike. The Compact is checked
// once against the source array.
//
// Usage: kol_bench_compact [ROWS COLS [ROUNDS]]   (default 4096 2048 7; COLS is the block width,
//                                                   blocks are 4 x COLS)
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "kol/array/compaction.h"
#include "kol/codec/filter/byte_shuffle.h"
#include "kol/storage/block.h"
#include "kol/storage/compact.h"
#include "kol/storage/plain.h"

#include "bench_util.h"

namespace {

using namespace kol::bench;

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t rows = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::uint64_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  constexpr std::uint32_t kBlockRows = 4;
  if (rows == 0 || cols == 0 || rows % kBlockRows != 0 || cols > UINT32_MAX / kBlockRows)
    fail("ROWS must be a nonzero multiple of 4");

  const std::size_t n = rows * cols, bytes = n * sizeof(double);
  const std::size_t block_bytes = kBlockRows * cols * sizeof(double);
  const std::uint64_t nblocks = rows / kBlockRows;
  const kol::Dtype dtype = kol::Dtype::new_scalar(kol::ScalarKind::F64);

  std::vector<double> src(n);
  for (std::size_t i = 0; i < n; ++i) src[i] = std::sin(static_cast<double>(i) * 1e-4);
  const auto* src_bytes = reinterpret_cast<const std::byte*>(src.data());

  // kol side: a Plain over the vector (no owner: the vector outlives it), blocks pinned to 4 x COLS.
  const std::uint64_t shape[] = {rows, cols};
  const std::ptrdiff_t strides[] = {static_cast<std::ptrdiff_t>(cols * sizeof(double)), sizeof(double)};
  const std::uint32_t block_shape[] = {kBlockRows, static_cast<std::uint32_t>(cols)};
  const bool fixed[] = {true, true};
  kol::storage::ArrayParams base;
  if (!base.set_block_shape(block_shape) || !base.set_block_shape_fixed_dims(fixed) || !base.set_level(3))
    fail("params");
  const auto plain =
      value_or_die(kol::storage::Plain::make(kol::storage::PlainOwnerRef(), src_bytes, shape, strides, dtype, base),
                   "plain");
  kol::storage::ReadContext ctx;
  std::optional<kol::storage::Compact> compact;
  const auto run_kol = [&] {
    compact.reset();  // the previous result's memory goes back before the next is built
    kol::storage::ArrayParams p = base;
    compact.emplace(value_or_die(kol::array::compact_storage(plain, p, ctx), "compact_storage"));
  };

  // zstd side: the same blocks, byte-shuffled once up front, compressed back to back.
  std::vector<std::byte> shuffled(bytes);
  for (std::uint64_t b = 0; b < nblocks; ++b)
    kol::codec::filter::byte_shuffle::encode(src_bytes + b * block_bytes, shuffled.data() + b * block_bytes,
                                             block_bytes, sizeof(double));
  const std::size_t bound = ZSTD_compressBound(block_bytes);
  std::vector<std::byte> frames(bound * nblocks);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::size_t zstd_total = 0;
  const auto run_zstd = [&] {
    std::size_t off = 0;
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t r =
          ZSTD_compressCCtx(cctx, frames.data() + off, bound, shuffled.data() + b * block_bytes, block_bytes, 3);
      if (ZSTD_isError(r)) fail("zstd compress");
      off += r;
    }
    zstd_total = off;
  };
  const auto run_zstd_fresh = [&] {
    const std::unique_ptr<std::byte[]> out(new std::byte[bound * nblocks]);  // left uninitialised
    std::size_t off = 0;
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t r =
          ZSTD_compressCCtx(cctx, out.get() + off, bound, shuffled.data() + b * block_bytes, block_bytes, 3);
      if (ZSTD_isError(r)) fail("zstd compress");
      off += r;
    }
  };
  std::vector<std::byte> scratch(block_bytes);
  const auto shuf_zstd_into = [&](std::byte* out) {
    std::size_t off = 0;
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      kol::codec::filter::byte_shuffle::encode(src_bytes + b * block_bytes, scratch.data(), block_bytes,
                                               sizeof(double));
      const std::size_t r = ZSTD_compressCCtx(cctx, out + off, bound, scratch.data(), block_bytes, 3);
      if (ZSTD_isError(r)) fail("zstd compress");
      off += r;
    }
    return off;
  };
  const auto run_shuf_zstd = [&] { (void)shuf_zstd_into(frames.data()); };
  const auto run_shuf_zstd_fresh = [&] {
    kol::storage::BlockData out;
    const std::size_t len = shuf_zstd_into(out.spare(bound * nblocks).data());
    out.commit(len);
    out.shrink_to_fit();
  };

  // Correctness once: the Compact has the chosen grid and decodes back to the source.
  run_kol();
  if (compact->table().nblocks() != nblocks) fail("unexpected block grid");
  {
    std::vector<double> back(n);
    const kol::IndexRange region[] = {{0, rows}, {0, cols}};
    kol::storage::StridedBuf out = kol::storage::StridedBuf::writable(
        std::span(reinterpret_cast<std::byte*>(back.data()), bytes),
        kol::storage::Strides{cols * sizeof(double), sizeof(double)});
    if (!compact->read_data(region, ctx, &out)) fail("kol read_data");
    if (std::memcmp(back.data(), src.data(), bytes) != 0) fail("Compact differs from the source");
  }
  run_zstd();

  double t_kol = 1e300, t_zstd = 1e300, t_fresh = 1e300, t_shuf = 1e300, t_shuf_fresh = 1e300;
  for (int r = 0; r < rounds; ++r) {
    t_zstd = std::min(t_zstd, seconds_of(run_zstd));
    t_kol = std::min(t_kol, seconds_of(run_kol));
    t_fresh = std::min(t_fresh, seconds_of(run_zstd_fresh));
    t_shuf_fresh = std::min(t_shuf_fresh, seconds_of(run_shuf_zstd_fresh));
    t_shuf = std::min(t_shuf, seconds_of(run_shuf_zstd));
  }
  const std::size_t kol_total = compact->table().data_bytes().size();
  ZSTD_freeCCtx(cctx);

  fmt::print("f64 {} x {} ({:.1f} MiB), {} blocks of {} KiB, level 3, byte shuffle, best of {}\n", rows, cols,
             bytes / 1048576.0, nblocks, block_bytes / 1024, rounds);
  fmt::print("{:<16} {:>9} {:>9} {:>12} {:>8}\n", "case", "ms", "GB/s", "compressed", "ratio");
  const auto report = [&](const char* name, double t, std::size_t out) {
    fmt::print("{:<16} {:>9.2f} {:>9.2f} {:>10.2f}Mi {:>8.3f}\n", name, t * 1e3, bytes / t / 1e9, out / 1048576.0,
               t_zstd / t);
  };
  report("zstd", t_zstd, zstd_total);
  report("zstd-fresh", t_fresh, zstd_total);
  report("shuf+zstd", t_shuf, zstd_total);
  report("shuf+zstd-fresh", t_shuf_fresh, zstd_total);
  report("kol", t_kol, kol_total);
  fmt::print("kol against the same work (shuf+zstd-fresh): {:.3f}\n", t_shuf_fresh / t_kol);
  return 0;
}
