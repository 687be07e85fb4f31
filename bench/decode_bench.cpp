// Times decoding every block of a compressed f64 array (smooth data, 64 KiB blocks, level 3, byte
// shuffle) through kol against decompressing the same frames with zstd alone, into the same
// destination. Prints per case the best time of one whole-array pass and the ratio zstd time / kol
// time (1.0 = as fast as zstd alone; goal at least 0.85):
//
//   decoder: codec::Decoder::decode per block with the destination declared final output
//            (DstUse::Final: the inverse byte shuffle writes it with streaming stores)
//   compact: one full region read of a storage::Compact into a C-contiguous output (adds the block
//            walk and any copies; the read picks the destination use from the region's size)
//   dec-cached: as decoder with DstUse::ReadSoon, the plain stores a scratch destination gets
//   zstd+copy: zstd alone into a cache-resident block buffer, then memcpy into the destination; the
//            floor of any path that decompresses into scratch and makes a second pass (no filter)
//   decoder-hot: as dec-cached, but every block lands in one cache-resident block buffer, against
//            zstd doing the same (zstd-hot); shows the cost without the destination's memory traffic
//
// kol and zstd rounds alternate so that outside load hits both alike; zstd is timed three times
// per round, each kol case once, and every case keeps its best time. All cases read the frames of
// the storage's own table, so none gets a differently placed copy. Every pass that writes the
// destination starts with it flushed from the cache; with KOL_BENCH_NOFLUSH set it stays as the
// previous pass left it (a warm destination, where streaming stores lose unless it is larger than
// the caches). The kol outputs are checked once against the source array.
//
// Usage: kol_bench_decode [ROWS COLS [ROUNDS]]   (default 4096 2048 15; COLS is the block width,
//                                                  blocks are 4 x COLS)
#include <fmt/format.h>
#include <zstd.h>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kol/codec/codec.h"
#include "kol/codec/read_context.h"
#include "kol/storage/block.h"
#include "kol/storage/compact.h"

#include "bench_util.h"

namespace {

using namespace kol::bench;

using kol::codec::DecoderCodecConfig;
using kol::codec::Encoder;
using kol::codec::EncoderParams;
using kol::codec::ReadContext;

// Writes back and evicts every cache line of `bytes` (x86-64 only; elsewhere nothing).
void flush_from_cache(std::span<const std::byte> bytes) {
#if defined(__SSE2__)
  for (std::size_t i = 0; i < bytes.size(); i += 64) _mm_clflush(bytes.data() + i);
  _mm_mfence();
#else
  (void)bytes;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t rows = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::uint64_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  constexpr std::uint32_t kBlockRows = 4;
  if (rows == 0 || cols == 0 || rows % kBlockRows != 0 || cols > UINT32_MAX) fail("ROWS must be a multiple of 4");

  const std::size_t n = rows * cols, bytes = n * sizeof(double);
  const std::size_t block_items = kBlockRows * cols, block_bytes = block_items * sizeof(double);
  const std::uint64_t nblocks = rows / kBlockRows;

  // Smooth data: the sine of a ramp over the flat index.
  Buf src(bytes);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::sin(static_cast<double>(i) * 1e-4);
    std::memcpy(src.p + i * sizeof(double), &v, sizeof(double));
  }

  // Blocks of 4 whole rows are contiguous runs of the C-ordered array.
  const EncoderParams params;  // level 3, byte shuffle
  const kol::Dtype dtype = kol::Dtype::new_scalar(kol::ScalarKind::F64);
  Encoder enc = value_or_die(Encoder::make(params, dtype), "encoder");
  auto builder = value_or_die(kol::storage::OwnedBlockTableBuilder::start(nblocks, block_items,
                                                                          DecoderCodecConfig(dtype, params)),
                              "builder");
  std::vector<std::byte> frame(Encoder::encode_bound(block_bytes));
  for (std::uint64_t b = 0; b < nblocks; ++b) {
    const std::size_t len = value_or_die(enc.encode(src.span().subspan(b * block_bytes, block_bytes), frame), "encode");
    if (!builder.write_compressed_block(b, std::span(frame.data(), len))) fail("write block");
  }
  // Every path reads the same frames: those of the storage's own table.
  kol::storage::ArrayParams aparams;
  const std::uint32_t block_shape[] = {kBlockRows, static_cast<std::uint32_t>(cols)};
  if (!aparams.set_block_shape(block_shape)) fail("block shape");
  const std::uint64_t shape[] = {rows, cols};
  const auto compact = value_or_die(kol::storage::Compact::make(value_or_die(std::move(builder).into_table(), "table"),
                                                                kol::DimDyn(std::span<const std::uint64_t>(shape)),
                                                                aparams),
                                    "compact");
  const auto& table = compact.table();
  const DecoderCodecConfig config = table.config();
  const std::span<const std::byte> data = table.data_bytes();
  std::vector<kol::storage::BlockLocation> locs(nblocks);
  for (std::uint64_t b = 0; b < nblocks; ++b) locs[b] = table.location(b);

  Buf dst(bytes);
  ReadContext ctx;
  ZSTD_DCtx* zctx = ZSTD_createDCtx();

  const auto run_zstd = [&] {
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t r = ZSTD_decompressDCtx(zctx, dst.p + b * block_bytes, block_bytes, data.data() + locs[b].offset,
                                                locs[b].len);
      if (ZSTD_isError(r) || r != block_bytes) fail("zstd decompress");
    }
  };
  // The destination is final output nobody reads during the pass, as in a large region read.
  const auto run_decoder = [&] {
    kol::codec::Decoder dec(ctx.dctx(), ctx.pool(), config.dtype(), config.filters(), kol::codec::DstUse::Final);
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      if (!dec.decode(data.subspan(locs[b].offset, locs[b].len), dst.span().subspan(b * block_bytes, block_bytes)))
        fail("kol decode");
    }
  };
  const auto run_decoder_cached = [&] {
    kol::codec::Decoder dec(ctx, config);
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      if (!dec.decode(data.subspan(locs[b].offset, locs[b].len), dst.span().subspan(b * block_bytes, block_bytes)))
        fail("kol decode");
    }
  };
  const kol::IndexRange region[] = {{0, rows}, {0, cols}};
  const auto run_compact = [&] {
    kol::storage::StridedBuf out =
        kol::storage::StridedBuf::writable(dst.span(), kol::storage::Strides{cols * sizeof(double), sizeof(double)});
    if (!compact.read_data(region, ctx, &out)) fail("kol read_data");
  };

  Buf hot(block_bytes);
  const auto run_zstd_hot = [&] {
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t r =
          ZSTD_decompressDCtx(zctx, hot.p, block_bytes, data.data() + locs[b].offset, locs[b].len);
      if (ZSTD_isError(r) || r != block_bytes) fail("zstd decompress");
    }
  };
  const auto run_zstd_copy = [&] {
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t r =
          ZSTD_decompressDCtx(zctx, hot.p, block_bytes, data.data() + locs[b].offset, locs[b].len);
      if (ZSTD_isError(r) || r != block_bytes) fail("zstd decompress");
      std::memcpy(dst.p + b * block_bytes, hot.p, block_bytes);
    }
  };
  const auto run_decoder_hot = [&] {
    kol::codec::Decoder dec(ctx, config);
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      if (!dec.decode(data.subspan(locs[b].offset, locs[b].len), hot.span())) fail("kol decode");
    }
  };

  // Correctness once, then a warm-up of each.
  const auto check = [&](const char* what) {
    if (std::memcmp(dst.p, src.p, bytes) != 0) fail(what);
    std::memset(dst.p, 0, bytes);
  };
  run_decoder();
  check("decoder output differs from the source");
  run_decoder_cached();
  check("decoder-cached output differs from the source");
  run_compact();
  check("compact output differs from the source");
  run_zstd();

  // Flushing keeps any pass from inheriting a warm or a cold destination from the one before
  // (streaming stores leave it cold, plain stores warm in a large last-level cache).
  const bool flush = std::getenv("KOL_BENCH_NOFLUSH") == nullptr;
  const auto timed = [&](auto&& f) {
    if (flush) flush_from_cache(dst.span());
    return seconds_of(f);
  };
  double t_zstd = 1e300, t_dec = 1e300, t_dcached = 1e300, t_cmp = 1e300, t_zhot = 1e300, t_dhot = 1e300,
         t_zcopy = 1e300;
  for (int r = 0; r < rounds; ++r) {
    t_zstd = std::min(t_zstd, timed(run_zstd));
    t_dec = std::min(t_dec, timed(run_decoder));
    t_zstd = std::min(t_zstd, timed(run_zstd));
    t_cmp = std::min(t_cmp, timed(run_compact));
    t_zstd = std::min(t_zstd, timed(run_zstd));
    t_dcached = std::min(t_dcached, timed(run_decoder_cached));
    t_zcopy = std::min(t_zcopy, timed(run_zstd_copy));
    t_zhot = std::min(t_zhot, seconds_of(run_zstd_hot));
    t_dhot = std::min(t_dhot, seconds_of(run_decoder_hot));
  }
  ZSTD_freeDCtx(zctx);

  fmt::print("f64 {} x {} ({:.1f} MiB), {} blocks of {} KiB, compressed {:.1f} MiB (ratio {:.2f}), best of {}\n", rows,
             cols, bytes / 1048576.0, nblocks, block_bytes / 1024, data.size() / 1048576.0,
             static_cast<double>(bytes) / data.size(), rounds);
  fmt::print("{:<12} {:>9} {:>9} {:>8}\n", "case", "ms", "GB/s", "ratio");
  const auto report = [&](const char* name, double t, double t_ref) {
    fmt::print("{:<12} {:>9.2f} {:>9.2f} {:>8.3f}\n", name, t * 1e3, bytes / t / 1e9, t_ref / t);
  };
  report("zstd", t_zstd, t_zstd);
  report("decoder", t_dec, t_zstd);
  report("compact", t_cmp, t_zstd);
  report("dec-cached", t_dcached, t_zstd);
  report("zstd+copy", t_zcopy, t_zstd);
  report("zstd-hot", t_zhot, t_zhot);
  report("decoder-hot", t_dhot, t_zhot);
  return 0;
}
