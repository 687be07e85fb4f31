/*
 * Throws out-of-memory exceptions whose message is written into a fixed array in the object, so a
 * long `what` is cut rather than allocated for.
 */
#include "kol/util/alloc_failure.h"

#include <fmt/format.h>

namespace kol {

namespace {

// Formats into `out`, cut to its size and always terminated.
template <std::size_t N, class... Args>
void format_into(char (&out)[N], fmt::format_string<Args...> f, Args&&... args) noexcept {
  // `r.out` points just past the last character written, at most `out + N - 1`, so the terminator
  // fits.
  const auto r = fmt::format_to_n(out, N - 1, f, std::forward<Args>(args)...);
  *r.out = '\0';
}

}  // namespace

AllocationFailure::AllocationFailure(std::string_view what, std::size_t bytes) noexcept {
  format_into(text_, "failed to allocate {} of {} bytes", what, bytes);
}

AllocationFailure::AllocationFailure(std::string_view what) noexcept {
  format_into(text_, "failed to allocate {}", what);
}

void allocation_failure(std::string_view what, std::size_t bytes) { throw AllocationFailure(what, bytes); }

void allocation_failure(std::string_view what) { throw AllocationFailure(what); }

}  // namespace kol
