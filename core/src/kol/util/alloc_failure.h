// Allocation failure with its context: `AllocationFailure` is a std::bad_alloc (every handler of
// allocation failure sees it) whose `what()` tells what could not be allocated and, where known,
// how many bytes, e.g. "failed to allocate an aligned buffer of 17179869184 bytes". The text is
// formatted into the exception object itself: raising it allocates nothing on the heap.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>

namespace kol {

class AllocationFailure : public std::bad_alloc {
 public:
  // "failed to allocate {what} of {bytes} bytes"
  AllocationFailure(std::string_view what, std::size_t bytes) noexcept;
  // "failed to allocate {what}"
  explicit AllocationFailure(std::string_view what) noexcept;

  const char* what() const noexcept override { return text_; }

 private:
  char text_[120];
};

[[noreturn, gnu::cold, gnu::noinline]] void allocation_failure(std::string_view what, std::size_t bytes);
[[noreturn, gnu::cold, gnu::noinline]] void allocation_failure(std::string_view what);

}  // namespace kol
