// Times a full numpy()-like read of a compressed f64 array (default 4096 x 2048 = 64 MiB of a
// smooth field, blocks of 64 x 256, level 3, byte shuffle) against zstd alone decompressing the
// same frames (pre-shuffled blocks) into their slots of one buffer, block after block, without the
// un-shuffle. Prints per case the best time of one whole-array pass and the ratio zstd time / kol
// time (1.0 = as fast as zstd alone; goal for `read` at least 0.85):
//
//   zstd        the floor: frame k decompressed into bytes [k * S, (k + 1) * S) of one new buffer
//               (S the bytes of a block), the buffer freshly allocated per pass as a NumPy result is
//   read        `Compact::read_data` of the whole array into one new C-contiguous buffer, marked
//               fresh as numpy() marks its new array: every block un-shuffled into its strided
//               window of the output
//   decoder     `codec::Decoder::decode` of every block into its slot of one new buffer: the codec's
//               own cost, with the blocks left in block order
//   zstd-warm, read-warm, decoder-warm
//               the same three into one reused buffer flushed from the cache before each pass (the
//               read's output then is final output: streaming stores where it is large)
//   zstd-hot, decoder-hot
//               every block into one cache-resident block buffer: the filter's compute without the
//               destination's memory traffic
//
//   read-portable, read-avx2, read-avx512, decoder-hot-portable, ...
//               `read` and `decoder-hot` with the byte shuffle forced to one instruction set (each
//               the machine runs), the others choosing the widest
//
// KOL_BENCH_DATA picks the field (see bench_field in bench_util.h).
//
// The cases take turns within each round (zstd three times per round) so that outside load hits
// all alike; every case keeps its best time. All cases read the frames of the storage's own table.
// The kol outputs are checked once against the source array.
//
// Usage: kol_bench_decode [ROWS COLS [BLOCK_ROWS BLOCK_COLS [ROUNDS]]]   (default 4096 2048 64 256 15)
#include <fmt/format.h>
#include <zstd.h>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kol/array/compaction.h"
#include "kol/codec/codec.h"
#include "kol/codec/filter/byte_shuffle.h"
#include "kol/codec/read_context.h"
#include "kol/storage/block.h"
#include "kol/storage/compact.h"
#include "kol/storage/plain.h"

#include "bench_util.h"
#include "storage_util.h"

namespace {

using namespace kol::bench;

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
  const std::uint64_t brows = argc > 4 ? std::strtoull(argv[3], nullptr, 10) : 64;
  const std::uint64_t bcols = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 256;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 15;
  if (rows == 0 || cols == 0 || brows == 0 || bcols == 0 || brows > rows || bcols > cols ||
      brows * bcols > UINT32_MAX)
    fail("the block shape must be nonzero and fit in the array");

  const std::size_t bytes = rows * cols * sizeof(double);
  const std::vector<double> src = bench_field(rows, cols);
  const std::uint64_t shape[] = {rows, cols};
  const std::uint32_t block_shape[] = {static_cast<std::uint32_t>(brows), static_cast<std::uint32_t>(bcols)};
  const kol::storage::Compact compact = compact_pinned(src, shape, block_shape);

  const auto& table = compact.table();
  const std::uint64_t nblocks = table.nblocks();
  const std::size_t block_bytes = brows * bcols * sizeof(double);
  const kol::codec::DecoderCodecConfig config = table.config();
  const std::span<const std::byte> data = table.data_bytes();
  std::vector<kol::storage::BlockLocation> locs(nblocks);
  for (std::uint64_t b = 0; b < nblocks; ++b) locs[b] = table.location(b);
  const std::size_t slots_bytes = nblocks * block_bytes;  // edge blocks padded

  ReadContext ctx;
  ZSTD_DCtx* zctx = ZSTD_createDCtx();

  const auto zstd_into = [&](std::byte* out) {
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t r =
          ZSTD_decompressDCtx(zctx, out + b * block_bytes, block_bytes, data.data() + locs[b].offset, locs[b].len);
      if (ZSTD_isError(r) || r != block_bytes) fail("zstd decompress");
    }
  };
  const auto decoder_into = [&](std::byte* out, kol::codec::DstUse use) {
    kol::codec::Decoder dec(ctx.dctx(), ctx.pool(), config.dtype(), config.filters(), use);
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      if (!dec.decode(data.subspan(locs[b].offset, locs[b].len), std::span(out + b * block_bytes, block_bytes)))
        fail("kol decode");
    }
  };
  const kol::IndexRange region[] = {{0, rows}, {0, cols}};
  const auto read_into = [&](std::byte* out, bool fresh) {
    std::optional<ReadContext::FreshDstScope> mark;
    if (fresh) mark.emplace(ctx);
    kol::storage::StridedBuf view = kol::storage::StridedBuf::writable(
        std::span(out, bytes), kol::storage::Strides{cols * sizeof(double), sizeof(double)});
    if (!compact.read_data(region, ctx, &view)) fail("kol read_data");
  };

  // Correctness once.
  {
    Buf out(std::max(bytes, slots_bytes));
    read_into(out.p, true);
    if (std::memcmp(out.p, src.data(), bytes) != 0) fail("read output differs from the source");
    read_into(out.p, false);
    if (std::memcmp(out.p, src.data(), bytes) != 0) fail("read-warm output differs from the source");
  }

  Buf warm(std::max(bytes, slots_bytes));
  Buf hot(block_bytes);
  const bool flush = std::getenv("KOL_BENCH_NOFLUSH") == nullptr;
  const auto on_warm = [&](auto&& f) {
    if (flush) flush_from_cache(warm.span());
    return seconds_of([&] { f(warm.p); });
  };
  const auto zstd_hot = [&] {
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t n = ZSTD_decompressDCtx(zctx, hot.p, block_bytes, data.data() + locs[b].offset, locs[b].len);
      if (ZSTD_isError(n) || n != block_bytes) fail("zstd decompress");
    }
  };
  const auto decoder_hot = [&] {
    kol::codec::Decoder dec(ctx, config);
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      if (!dec.decode(data.subspan(locs[b].offset, locs[b].len), hot.span())) fail("kol decode");
    }
  };
  // Each case with its reference; zstd runs three times per round.
  std::vector<Case> cases = {
      {"zstd", "zstd", [&] { return seconds_of([&] { FreshBuf out(slots_bytes); zstd_into(out.p); }); }},
      {"read", "zstd", [&] { return seconds_of([&] { FreshBuf out(bytes); read_into(out.p, true); }); }},
      {"zstd", "zstd", nullptr},
      {"decoder", "zstd",
       [&] {
         return seconds_of([&] { FreshBuf out(slots_bytes); decoder_into(out.p, kol::codec::DstUse::ReadSoon); });
       }},
      {"zstd", "zstd", nullptr},
      {"zstd-warm", "zstd-warm", [&] { return on_warm([&](std::byte* p) { zstd_into(p); }); }},
      {"read-warm", "zstd-warm", [&] { return on_warm([&](std::byte* p) { read_into(p, false); }); }},
      {"decoder-warm", "zstd-warm",
       [&] { return on_warm([&](std::byte* p) { decoder_into(p, kol::codec::DstUse::Final); }); }},
      {"zstd-hot", "zstd-hot", [&] { return seconds_of(zstd_hot); }},
      {"decoder-hot", "zstd-hot", [&] { return seconds_of(decoder_hot); }},
  };
  namespace byte_shuffle = kol::codec::filter::byte_shuffle;
  std::vector<std::string> names;  // the cases hold their names' pointers
  names.reserve(6);
  for (const byte_shuffle::Isa isa : byte_shuffle::isas()) {
    const auto forced = [isa](auto&& f) {
      return [isa, f] {
        const byte_shuffle::ScopedIsa scope(isa);
        return f();
      };
    };
    names.push_back(std::string("read-") + byte_shuffle::isa_name(isa));
    cases.push_back({names.back().c_str(), "zstd",
                     forced([&] { return seconds_of([&] { FreshBuf out(bytes); read_into(out.p, true); }); })});
    names.push_back(std::string("decoder-hot-") + byte_shuffle::isa_name(isa));
    cases.push_back({names.back().c_str(), "zstd-hot", forced([&] { return seconds_of(decoder_hot); })});
  }
  run_cases(cases, rounds);
  ZSTD_freeDCtx(zctx);

  fmt::print("f64 {} x {} ({:.1f} MiB), {} blocks of {} x {} ({} KiB), compressed {:.1f} MiB (ratio {:.2f}), "
             "best of {}\n",
             rows, cols, bytes / 1048576.0, nblocks, brows, bcols, block_bytes / 1024, data.size() / 1048576.0,
             static_cast<double>(bytes) / data.size(), rounds);
  report_cases(cases, bytes);
  return 0;
}
