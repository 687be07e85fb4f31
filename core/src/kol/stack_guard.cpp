#include "kol/stack_guard.h"

#include <pthread.h>

#include <algorithm>

namespace kol {

namespace {

// One level of the deepest node family (a reduction over decoded blocks, with its leaf's decode,
// kernels and failure paths) takes about 16 KiB in an optimised build (Release, RelWithDebInfo,
// MinSizeRel) and 17 KiB in an unoptimised one (Debug); the reserve is that with a fifth to spare
// (checked by the tests of each build), so that threads with small stacks still read: a thread of
// 32 KiB reads arrays with no chain above their leaf.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are larger (one level takes up to 38 KiB under the address sanitizer), and a
// sanitizer's report needs stack of its own.
constexpr std::size_t kReserve = std::size_t{256} << 10;
#elif defined(__OPTIMIZE__)
constexpr std::size_t kReserve = std::size_t{20} << 10;
#else
constexpr std::size_t kReserve = std::size_t{24} << 10;
#endif
// Assumed below the first check of a thread whose stack cannot be measured.
constexpr std::uintptr_t kUnmeasuredStack = std::uintptr_t{256} << 10;

detail::StackZone measure(std::uintptr_t frame) {
  std::uintptr_t low = 0;
  std::uintptr_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t bytes = 0;
    if (pthread_attr_getstack(&attr, &addr, &bytes) == 0) {
      low = reinterpret_cast<std::uintptr_t>(addr);
      size = bytes;
    }
    pthread_attr_destroy(&attr);
  }
  if (size == 0) {
    size = std::min(frame, kUnmeasuredStack);
    low = frame - size;
  }
  return detail::StackZone{low, kReserve};
}

}  // namespace

std::size_t stack_reserve() { return kReserve; }

Error stack_too_deep() {
  return Error(ErrorKind::TooDeep, "Chain of operations is too deep to evaluate on this thread's stack");
}

namespace detail {

Status check_stack_slow(std::uintptr_t frame) {
  StackZone& zone = stack_zone;
  if (zone.reserve == UINTPTR_MAX) {
    zone = measure(frame);
    if (frame - zone.low >= zone.reserve) return {};
  }
  return std::unexpected(stack_too_deep());
}

}  // namespace detail

}  // namespace kol
