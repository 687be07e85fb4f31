// The stack guard of recursive walks over a chain of nodes. A walk calls `check_stack()` before
// it descends into a child; once the calling thread's stack pointer is within the reserve above
// the lowest usable address of its stack, the check fails with ErrorKind::TooDeep instead of
// letting the descent overflow the stack. The reserve covers the deepest work done below a check
// before the next one (a node's own frames, its kernels, a zstd decode, the dynamic linker's lazy
// binding), so a walk that checks at every level never reaches the end of its stack.
//
// The bounds are those of the thread the check runs on (pthread_getattr_np), read on the first
// check of each thread and kept thread-locally; every later check is a thread-local load, a
// subtraction and a comparison. A stack pointer outside the measured stack (a stack of its own
// that the thread switched to) never fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kol/error.h"

namespace kol {

namespace detail {

struct StackZone {
  // Lowest usable address of the thread's stack.
  std::uintptr_t low = 0;
  // A check fails when its frame lies in [low, low + reserve). The initial value makes the
  // thread's first check measure the stack.
  std::uintptr_t reserve = UINTPTR_MAX;
};

// initial-exec: one load relative to the thread pointer, not a call to the TLS resolver.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local StackZone stack_zone;

// Measures the thread's stack on its first check, then fails or passes as `check_stack` does.
[[gnu::cold, gnu::noinline]] Status check_stack_slow(std::uintptr_t frame);

}  // namespace detail

// Bytes kept free below the deepest check of a walk (larger in sanitizer builds, whose frames are).
std::size_t stack_reserve();

// Passes while the calling thread has more than the reserve of stack left; then TooDeep
// "Chain of operations is too deep to evaluate on this thread's stack".
[[gnu::always_inline]] inline Status check_stack() {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const detail::StackZone& zone = detail::stack_zone;
  if (frame - zone.low < zone.reserve) [[unlikely]] return detail::check_stack_slow(frame);
  return {};
}

// The failure of `check_stack`.
[[gnu::cold]] Error stack_too_deep();

}  // namespace kol
