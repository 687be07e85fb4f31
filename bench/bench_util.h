// Helpers shared by the C++ benchmarks: wall-clock timing, page-aligned buffers advised for huge
// pages (as NumPy's large arrays are), and exiting on a setup failure.
#pragma once

#include <fmt/format.h>
#include <sys/mman.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

namespace kol::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_of(auto&& f) {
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

[[noreturn]] inline void fail(const char* what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

template <class R>
auto value_or_die(R&& r, const char* what) {
  if (!r) fail(what);
  return std::move(*r);
}

}  // namespace kol::bench
