// Times the strided n-d copy kernels and prints one JSON object per case on stdout: a contiguous
// 3-d copy against memcpy of the same bytes (both timed here, alternating), and transposed 2-d
// copies (kol only). bench/nd_copy.py runs the contiguous cases from here and times the transposed
// ones against NumPy in its own process, on NumPy's buffers. Every copy is checked once.
//
// Usage: kol_bench_nd_copy [--quick]                    all standard cases
//        kol_bench_nd_copy [--quick] --contiguous       the contiguous cases only
//        kol_bench_nd_copy [--quick] f32|f64 ROWS COLS  one transposed case
#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kol/dtype.h"
#include "kol/util/iter/nd_copy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Minimum time of one call over repetitions, with at least `min_reps` and about `budget` seconds.
template <class F>
double best_seconds(F&& f, int min_reps, double budget) {
  f();  // warm-up: faults in every page, fills caches as a steady state would
  double best = 1e300, total = 0;
  for (int rep = 0; rep < min_reps || total < budget; ++rep) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
    total += s;
    if (rep > 10000) break;
  }
  return best;
}

// Buffers are backed like NumPy's data buffers: page-aligned, and from 4 MiB on advised to use
// transparent huge pages (NumPy does the same on Linux), so both sides see the same page sizes.
struct Buf {
  explicit Buf(std::size_t bytes) : n(bytes) {
    const std::size_t cap = (bytes + 4095) / 4096 * 4096;
    p = static_cast<std::byte*>(std::aligned_alloc(4096, cap));
    if (cap >= (std::size_t{4} << 20)) madvise(p, cap, MADV_HUGEPAGE);
    std::memset(p, 0, n);
  }
  ~Buf() { std::free(p); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  std::byte* p;
  std::size_t n;
};

// Values 0, 1, 2, ... in the element type, the same data as np.arange(n, dtype=...).
void fill_arange(Buf& b, kol::ScalarKind kind, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (kind == kol::ScalarKind::F32) {
      const float v = static_cast<float>(i);
      std::memcpy(b.p + 4 * i, &v, 4);
    } else {
      const double v = static_cast<double>(i);
      std::memcpy(b.p + 8 * i, &v, 8);
    }
  }
}

int contiguous_3d(std::size_t d0, std::size_t d1, std::size_t d2, bool quick) {
  const kol::Dtype dt = kol::Dtype::new_scalar(kol::ScalarKind::F32);
  const std::size_t count = d0 * d1 * d2, bytes = count * 4;
  Buf src(bytes), dst(bytes);
  fill_arange(src, kol::ScalarKind::F32, count);
  const std::size_t shape[] = {d0, d1, d2};
  const std::size_t strides[] = {d1 * d2 * 4, d2 * 4, 4};
  const kol::NdCopier copier = kol::NdCopier::for_layout(dt.itemsize(), dt.alignment().get());
  const kol::NdCopyArgs args{.src = {src.p, bytes},
                             .dst = {dst.p, bytes},
                             .shape = shape,
                             .src_strides = strides,
                             .dst_strides = strides,
                             .itemsize = dt.itemsize()};
  // kol and memcpy alternate, each keeping its best, so that outside load hits both alike.
  const double budget = quick ? 0.02 : 0.1;
  double t_kol = 1e300, t_memcpy = 1e300;
  for (int round = 0; round < (quick ? 2 : 5); ++round) {
    t_kol = std::min(t_kol, best_seconds([&] { copier(args); }, 5, budget));
    if (std::memcmp(src.p, dst.p, bytes) != 0) {
      fmt::print(stderr, "contiguous copy is wrong\n");
      return 1;
    }
    std::memset(dst.p, 0, bytes);
    t_memcpy = std::min(t_memcpy, best_seconds([&] { std::memcpy(dst.p, src.p, bytes); }, 5, budget));
  }
  fmt::print("{{\"case\": \"contiguous_3d\", \"dtype\": \"float32\", \"shape\": [{}, {}, {}], \"bytes\": {}, "
             "\"kol_s\": {:.9f}, \"memcpy_s\": {:.9f}}}\n",
             d0, d1, d2, bytes, t_kol, t_memcpy);
  return 0;
}

// dst (shape [cols, rows], C order) = src.T, src of shape [rows, cols] in C order.
int transposed_2d(kol::ScalarKind kind, std::size_t rows, std::size_t cols, bool quick) {
  const kol::Dtype dt = kol::Dtype::new_scalar(kind);
  const std::size_t s = dt.itemsize(), count = rows * cols, bytes = count * s;
  Buf src(bytes), dst(bytes);
  fill_arange(src, kind, count);
  const std::size_t shape[] = {cols, rows};
  const std::size_t src_strides[] = {s, cols * s};
  const std::size_t dst_strides[] = {rows * s, s};
  const kol::NdCopier copier = kol::NdCopier::for_layout(dt.itemsize(), dt.alignment().get());
  const kol::NdCopyArgs args{.src = {src.p, bytes},
                             .dst = {dst.p, bytes},
                             .shape = shape,
                             .src_strides = src_strides,
                             .dst_strides = dst_strides,
                             .itemsize = dt.itemsize()};
  const double t_kol = best_seconds([&] { copier(args); }, 5, quick ? 0.05 : 0.3);
  for (std::size_t i = 0; i < cols; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      if (std::memcmp(dst.p + (i * rows + j) * s, src.p + (j * cols + i) * s, s) != 0) {
        fmt::print(stderr, "transposed copy is wrong at [{}, {}]\n", i, j);
        return 1;
      }
    }
  }
  fmt::print("{{\"case\": \"transposed_2d\", \"dtype\": \"{}\", \"shape\": [{}, {}], \"bytes\": {}, "
             "\"kol_s\": {:.9f}}}\n",
             kind == kol::ScalarKind::F32 ? "float32" : "float64", rows, cols, bytes, t_kol);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool quick = argc > arg && std::string_view(argv[arg]) == "--quick";
  arg += quick;
  if (argc - arg == 3) {
    const auto kind = std::string_view(argv[arg]) == "f32" ? kol::ScalarKind::F32 : kol::ScalarKind::F64;
    return transposed_2d(kind, std::strtoull(argv[arg + 1], nullptr, 10), std::strtoull(argv[arg + 2], nullptr, 10),
                         quick);
  }
  const bool contiguous_only = argc > arg && std::string_view(argv[arg]) == "--contiguous";
  int rc = 0;
  rc |= contiguous_3d(8, 64, 512, quick);    // 1 MiB: cache-resident
  rc |= contiguous_3d(64, 512, 512, quick);  // 64 MiB: memory-bound
  if (contiguous_only) return rc;
  for (kol::ScalarKind kind : {kol::ScalarKind::F32, kol::ScalarKind::F64}) {
    rc |= transposed_2d(kind, 256, 256, quick);
    rc |= transposed_2d(kind, 1000, 1000, quick);
    rc |= transposed_2d(kind, 2048, 2048, quick);
    rc |= transposed_2d(kind, 4096, 4096, quick);
  }
  return rc;
}
