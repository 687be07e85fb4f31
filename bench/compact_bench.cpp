// Times compacting a smooth f64 array (default 4096 x 2048 = 64 MiB, the field of bench/peers.py,
// blocks of 64 x 256, level 3, byte shuffle) with `array::compact_storage`, from a Plain and from
// a lazy chain over it, against zstd alone compressing the same blocks, byte-shuffled beforehand.
// Prints the best time of one whole-array pass per case and the ratio reference time / case time
// (1.0 = as fast as the reference; goal for `kol` and `kol-chain` at least 1.0 against `zstd`):
//
//   zstd        ZSTD_compressCCtx at level 3 with one reused context over the pre-shuffled blocks
//               (each block's shuffled bytes contiguous, in block order), frames back to back into
//               one preallocated, already touched buffer: the bare compression, less work than any
//               compaction does
//   zstd-fresh  the same into a fresh data section of the kind a Compact owns (`BlockData`: an
//               anonymous mapping advised for huge pages), whose pages fault in as written
//   kol         compact_storage of the Plain: region reads, each block's window gathered and
//               shuffled, compression in place into the builder's data section, the location
//               table and the final trim
//   kol-chain   compact_storage of `negative` over the Plain: the region reads evaluate the node
//   gather+zstd kol's work done by hand in two passes, each block copied out of the array into a
//               scratch block, shuffled into a second one, then compressed into the touched output:
//               what a compaction without the one-pass gather costs at least
//
//   kol-portable, kol-avx2, kol-avx512
//               `kol` with the byte shuffle forced to one instruction set (each the machine runs)
//
// KOL_BENCH_DATA picks the field (see bench_field in bench_util.h).
//
// Cases alternate within each round so that outside load hits all alike. Both Compacts are
// checked once against the source.
//
// Usage: kol_bench_compact [ROWS COLS [BLOCK_ROWS BLOCK_COLS [ROUNDS]]]   (default 4096 2048 64 256 7)
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kol/array/compaction.h"
#include "kol/codec/filter/byte_shuffle.h"
#include "kol/ops/unary/unary.h"
#include "kol/storage/any.h"
#include "kol/storage/block.h"
#include "kol/storage/compact.h"
#include "kol/storage/plain.h"

#include "bench_util.h"
#include "storage_util.h"

namespace {

using namespace kol::bench;

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t rows = argc > 2 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::uint64_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  const std::uint64_t brows = argc > 4 ? std::strtoull(argv[3], nullptr, 10) : 64;
  const std::uint64_t bcols = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 256;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 7;
  if (rows == 0 || cols == 0 || brows == 0 || bcols == 0 || rows % brows != 0 || cols % bcols != 0 ||
      brows * bcols > UINT32_MAX)
    fail("the block shape must be nonzero and divide the array's shape");

  const std::size_t bytes = rows * cols * sizeof(double);
  const std::size_t row_bytes = cols * sizeof(double), brow_bytes = bcols * sizeof(double);
  const std::size_t block_bytes = brows * brow_bytes;
  const std::uint64_t grid_cols = cols / bcols, nblocks = rows / brows * grid_cols;
  const std::vector<double> src = bench_field(rows, cols);
  const auto* src_bytes = reinterpret_cast<const std::byte*>(src.data());
  const std::uint64_t shape[] = {rows, cols};
  const std::uint32_t block_shape[] = {static_cast<std::uint32_t>(brows), static_cast<std::uint32_t>(bcols)};

  // kol side: a Plain over the vector and `negative` over it.
  const kol::storage::ArrayStorageAny plain = kol::storage::ArrayStorageAny::make(plain_over(src, shape, block_shape));
  const kol::storage::ArrayStorageAny chain = *kol::ops::build_kind(kol::ops::unary::kRow<kol::ops::unary::NegKernel>, plain);
  kol::ReadContext ctx;
  std::optional<kol::storage::Compact> compact;
  const auto compact_of = [&](const kol::storage::ArrayStorageAny& s) {
    compact.reset();  // the previous result's memory goes back before the next is built
    kol::storage::ArrayParams p = pinned_params(block_shape);
    compact.emplace(value_or_die(kol::array::compact_storage(s.storage(), p, ctx), "compact_storage"));
  };

  // The block whose origin is block number b, copied out of the array (C order inside the block).
  std::vector<std::byte> gathered(block_bytes);
  const auto gather = [&](std::uint64_t b, std::byte* out) {
    const std::byte* origin = src_bytes + (b / grid_cols) * brows * row_bytes + (b % grid_cols) * brow_bytes;
    for (std::uint64_t r = 0; r < brows; ++r) std::memcpy(out + r * brow_bytes, origin + r * row_bytes, brow_bytes);
  };
  // zstd side: the same blocks, byte-shuffled once up front.
  std::vector<std::byte> shuffled(nblocks * block_bytes);
  for (std::uint64_t b = 0; b < nblocks; ++b) {
    gather(b, gathered.data());
    kol::codec::filter::byte_shuffle::encode(gathered.data(), shuffled.data() + b * block_bytes, block_bytes,
                                             sizeof(double));
  }
  const std::size_t bound = ZSTD_compressBound(block_bytes);
  Buf frames(bound * nblocks);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  const auto zstd_into = [&](std::byte* out) {
    std::size_t off = 0;
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      const std::size_t r = ZSTD_compressCCtx(cctx, out + off, bound, shuffled.data() + b * block_bytes, block_bytes, 3);
      if (ZSTD_isError(r)) fail("zstd compress");
      off += r;
    }
    return off;
  };
  std::vector<std::byte> scratch(block_bytes);
  const auto gather_zstd = [&] {
    std::size_t off = 0;
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      gather(b, gathered.data());
      kol::codec::filter::byte_shuffle::encode(gathered.data(), scratch.data(), block_bytes, sizeof(double));
      const std::size_t r = ZSTD_compressCCtx(cctx, frames.p + off, bound, scratch.data(), block_bytes, 3);
      if (ZSTD_isError(r)) fail("zstd compress");
      off += r;
    }
  };

  // Correctness once: each Compact has the chosen grid and decodes back to its source.
  const auto check = [&](const kol::storage::ArrayStorageAny& s, double sign) {
    compact_of(s);
    if (compact->table().nblocks() != nblocks) fail("unexpected block grid");
    std::vector<double> back(rows * cols);
    const kol::IndexRange region[] = {{0, rows}, {0, cols}};
    kol::storage::StridedBuf out = kol::storage::StridedBuf::writable(
        std::span(reinterpret_cast<std::byte*>(back.data()), bytes), kol::storage::Strides{row_bytes, sizeof(double)});
    if (!compact->read_data(region, ctx, &out)) fail("kol read_data");
    for (std::size_t i = 0; i < back.size(); ++i) {
      if (back[i] != sign * src[i]) fail("Compact differs from its source");
    }
  };
  check(chain, -1.0);
  check(plain, 1.0);
  const std::size_t zstd_total = zstd_into(frames.p);
  const std::size_t kol_total = compact->table().data_bytes().size();

  std::vector<Case> cases = {
      {"zstd", "zstd", [&] { return seconds_of([&] { (void)zstd_into(frames.p); }); }},
      {"kol", "zstd", [&] { return seconds_of([&] { compact_of(plain); }); }},
      {"zstd-fresh", "zstd",
       [&] {
         return seconds_of([&] {
           kol::storage::BlockData out;
           out.commit(zstd_into(out.spare(bound * nblocks).data()));
           out.shrink_to_fit();
         });
       }},
      {"kol-chain", "zstd", [&] { return seconds_of([&] { compact_of(chain); }); }},
      {"gather+zstd", "zstd", [&] { return seconds_of(gather_zstd); }},
  };
  namespace byte_shuffle = kol::codec::filter::byte_shuffle;
  std::vector<std::string> names;  // the cases hold their names' pointers
  names.reserve(3);
  for (const byte_shuffle::Isa isa : byte_shuffle::isas()) {
    names.push_back(std::string("kol-") + byte_shuffle::isa_name(isa));
    cases.push_back({names.back().c_str(), "zstd", [&, isa] {
                       const byte_shuffle::ScopedIsa scope(isa);
                       return seconds_of([&] { compact_of(plain); });
                     }});
  }
  run_cases(cases, rounds);
  compact.reset();
  ZSTD_freeCCtx(cctx);

  fmt::print("f64 {} x {} ({:.1f} MiB), {} blocks of {} x {} ({} KiB), level 3, byte shuffle, compressed {:.1f} MiB "
             "(kol {:.1f} MiB), best of {}\n",
             rows, cols, bytes / 1048576.0, nblocks, brows, bcols, block_bytes / 1024, zstd_total / 1048576.0,
             kol_total / 1048576.0, rounds);
  report_cases(cases, bytes);
  return 0;
}
