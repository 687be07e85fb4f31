// Internal failures: broken invariants that the callers' own checks keep out of reach of outside
// input. They are thrown as `InternalError`, unwound through RAII and turned into a Python
// exception at the binding boundary (an uncaught one ends the process with its message).
#pragma once

#include <fmt/core.h>

#include <stdexcept>
#include <string>

namespace kol {

class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn, gnu::cold, gnu::noinline]] void internal_failure(std::string message);

template <class... Args>
[[noreturn, gnu::cold, gnu::noinline]] void internal_failure_fmt(fmt::format_string<Args...> f, Args&&... args) {
  internal_failure(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kol

// Checked in every build: these guard memory safety or results, not just debugging.
#define KOL_ASSERT(cond, ...)                                  \
  do {                                                         \
    if (!(cond)) [[unlikely]] ::kol::internal_failure_fmt(__VA_ARGS__); \
  } while (0)

#ifdef NDEBUG
#define KOL_DEBUG_ASSERT(cond) ((void)0)
#else
#define KOL_DEBUG_ASSERT(cond) KOL_ASSERT(cond, "debug assertion failed: {} ({}:{})", #cond, __FILE__, __LINE__)
#endif
