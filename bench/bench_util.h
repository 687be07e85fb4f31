// Helpers shared by the C++ benchmarks: wall-clock timing, page-aligned buffers advised for huge
// pages (as NumPy's large arrays are), touched up front or fresh, the test fields, and exiting on
// a setup failure.
#pragma once

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

namespace kol::bench {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds of one call of f; with KOL_BENCH_CPU set, the calling thread's CPU time
// instead (user and system, page faults included), which a machine shared with other work
// disturbs far less than the wall clock, as long as the call runs on this thread alone.
inline double seconds_of(auto&& f) {
  static const bool cpu = std::getenv("KOL_BENCH_CPU") != nullptr;
  if (cpu) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
  }
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Zeroed, page-aligned, with a page of slack past the end.
struct Buf {
  explicit Buf(std::size_t bytes) : n(bytes) {
    const std::size_t cap = (bytes + 4095) / 4096 * 4096 + 4096;
    p = static_cast<std::byte*>(std::aligned_alloc(4096, cap));
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, cap, MADV_HUGEPAGE);
    std::memset(p, 0, cap);
  }
  ~Buf() { std::free(p); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  std::span<std::byte> span() const { return {p, n}; }
  std::byte* p;
  std::size_t n;
};

// The best (least) of the times added.
struct Best {
  double s = 1e300;
  void add(double t) { s = std::min(s, t); }
};

// Page-aligned and advised for huge pages but never touched: its pages fault in on first write,
// as those of a new NumPy array do. Large sizes are fresh mappings, returned to the system when
// the buffer goes.
struct FreshBuf {
  explicit FreshBuf(std::size_t bytes) {
    const std::size_t cap = (bytes + 4095) / 4096 * 4096 + 4096;
    p = static_cast<std::byte*>(std::aligned_alloc(4096, cap));
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, cap, MADV_HUGEPAGE);
  }
  ~FreshBuf() { std::free(p); }
  FreshBuf(const FreshBuf&) = delete;
  FreshBuf& operator=(const FreshBuf&) = delete;
  std::byte* p;
};

// The smooth f64 field of bench/peers.py, C order: sin(y) cos(x) + 0.25 sin(3.1 x + 0.7 y) over
// y in [0, 6 pi] (rows) and x in [0, 4 pi] (cols), both sampled end to end.
inline std::vector<double> smooth_field(std::size_t rows, std::size_t cols) {
  constexpr double kPi = 3.14159265358979323846;
  const auto at = [](double stop, std::size_t i, std::size_t n) { return n > 1 ? stop * i / (n - 1) : 0.0; };
  std::vector<double> v(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    const double y = at(6 * kPi, r, rows);
    for (std::size_t c = 0; c < cols; ++c) {
      const double x = at(4 * kPi, c, cols);
      v[r * cols + c] = std::sin(y) * std::cos(x) + 0.25 * std::sin(3.1 * x + 0.7 * y);
    }
  }
  return v;
}

[[noreturn]] inline void fail(const char* what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// One timed case of a benchmark: `run` times one pass and returns seconds; a row without `run`
// repeats the earlier row of the same name (a reference timed several times per round). The ratio
// printed is the best time of `ref` over the case's own.
struct Case {
  const char* name;
  const char* ref;
  std::function<double()> run;
  Best best{};
};

// Runs every case once per round, in order, so that outside load hits all alike. With
// KOL_BENCH_CASE set to a name, only the rows of that name run (for profiling one case).
inline void run_cases(std::vector<Case>& cases, int rounds) {
  const char* only = std::getenv("KOL_BENCH_CASE");
  const auto find = [&](const char* name) -> Case& {
    for (Case& c : cases) {
      if (c.run && std::strcmp(c.name, name) == 0) return c;
    }
    fail("a case repeats no earlier case");
  };
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      if (only != nullptr && std::strcmp(only, c.name) != 0) continue;
      Case& timed = c.run ? c : find(c.name);
      timed.best.add(timed.run());
    }
  }
}

// One line per case that ran: best time, throughput over `bytes` and the ratio to its reference.
inline void report_cases(std::vector<Case>& cases, std::size_t bytes) {
  fmt::print("{:<16} {:>9} {:>9} {:>8}  {}\n", "case", "ms", "GB/s", "ratio", "against");
  for (const Case& c : cases) {
    if (!c.run || c.best.s == 1e300) continue;
    const Best* ref = nullptr;
    for (const Case& o : cases) {
      if (o.run && std::strcmp(o.name, c.ref) == 0) ref = &o.best;
    }
    const double ratio = ref != nullptr && ref->s != 1e300 ? ref->s / c.best.s : 0.0;
    fmt::print("{:<16} {:>9.2f} {:>9.2f} {:>8.3f}  {}\n", c.name, c.best.s * 1e3, bytes / c.best.s / 1e9, ratio,
               c.ref);
  }
}

// The field that KOL_BENCH_DATA names: `smooth` (the default, smooth_field), `sine` (a sine of the
// element index plus noise of 1e-6, which zstd decodes fastest) or `rounded` (the smooth field plus
// noise of 0.003, rounded to 3 decimals, which it decodes slowest).
inline std::vector<double> bench_field(std::size_t rows, std::size_t cols) {
  const char* env = std::getenv("KOL_BENCH_DATA");
  const std::string_view which = env != nullptr ? env : "smooth";
  std::mt19937_64 rng(35);
  std::normal_distribution<double> normal;
  if (which == "smooth") return smooth_field(rows, cols);
  if (which == "sine") {
    std::vector<double> v(rows * cols);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i) * 1e-4) + 1e-6 * normal(rng);
    return v;
  }
  if (which == "rounded") {
    std::vector<double> v = smooth_field(rows, cols);
    for (double& x : v) x = std::round((x + 0.003 * normal(rng)) * 1000.0) / 1000.0;
    return v;
  }
  fail("KOL_BENCH_DATA is none of smooth, sine, rounded");
}

template <class R>
auto value_or_die(R&& r, const char* what) {
  if (!r) fail(what);
  return std::move(*r);
}

}  // namespace kol::bench
