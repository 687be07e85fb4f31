// Times the shuffle filters on one 64 MiB block against memcpy of the same bytes and prints, per
// case, the best time of one call and its ratio to memcpy's (1.0 = as fast as memcpy). Every
// filter is checked once: decode after encode restores the block. The byte shuffle runs on every
// instruction set the machine has.
//
// Usage: kol_bench_shuffle [MiB]   (default 64; fractions allowed, e.g. 0.25 for a cache-sized block)
#include <fmt/format.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "kol/codec/filter/bit_shuffle.h"
#include "kol/codec/filter/byte_shuffle.h"
#include "kol/util/buf_pool.h"

#include "bench_util.h"

namespace {

using namespace kol::bench;

namespace filter = kol::codec::filter;

template <class F>
double best_seconds(F&& f, int reps) {
  f();  // warm-up: faults in pages and pooled scratch
  double best = 1e300;
  for (int rep = 0; rep < reps; ++rep) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::strtod(argv[1], nullptr) : 64;
  const auto len = static_cast<std::size_t>(mib * 1048576) / 8 * 8;
  const int kReps = len < (std::size_t{8} << 20) ? 200 : 7;
  Buf src(len), dst(len), back(len);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < len; i += 8) {
    const std::uint64_t v = rng() & 0x0000FFFF00FF0FFFull;  // some structure, as numeric data has
    std::memcpy(src.p + i, &v, 8);
  }
  kol::BufferPool pool;

  const double t_copy = best_seconds([&] { std::memcpy(dst.p, src.p, len); }, kReps);
  fmt::print("{:<28} {:>9} {:>8}\n", "case", "ms", "ratio");
  fmt::print("{:<28} {:>9.2f} {:>8.2f}   ({:.1f} GB/s)\n", "memcpy", t_copy * 1e3, 1.0, len / t_copy / 1e9);

  bool ok = true;
  const auto report = [&](const std::string& name, double t) {
    fmt::print("{:<28} {:>9.2f} {:>8.2f}\n", name, t * 1e3, t / t_copy);
  };
  for (std::size_t s : {2, 4, 8, 16, 3, 12}) {
    const std::size_t l = len / s * s;
    for (const filter::byte_shuffle::Isa isa : filter::byte_shuffle::isas()) {
      const filter::byte_shuffle::ScopedIsa scope(isa);
      const char* name = filter::byte_shuffle::isa_name(isa);
      report(fmt::format("byte shuffle encode s={} {}", s, name),
             best_seconds([&] { filter::byte_shuffle::encode(src.p, dst.p, l, s); }, kReps));
      report(fmt::format("byte shuffle decode s={} {}", s, name),
             best_seconds([&] { filter::byte_shuffle::decode(dst.p, back.p, l, s); }, kReps));
      ok = ok && std::memcmp(src.p, back.p, l) == 0;
    }
  }
  for (std::size_t s : {1, 2, 4, 8, 16, 3}) {
    const std::size_t l = len / s * s;
    report(fmt::format("bit shuffle encode s={}", s),
           best_seconds([&] { filter::bit_shuffle::encode(src.p, dst.p, l, s, pool); }, kReps));
    report(fmt::format("bit shuffle decode s={}", s),
           best_seconds([&] { filter::bit_shuffle::decode(dst.p, back.p, l, s, pool); }, kReps));
    ok = ok && std::memcmp(src.p, back.p, l) == 0;
  }
  if (!ok) {
    fmt::print("MISMATCH: decode after encode did not restore the block\n");
    return 1;
  }
  return 0;
}
