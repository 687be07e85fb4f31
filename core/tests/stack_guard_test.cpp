#include "kol/util/stack_guard.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "test_util.h"
#include "thread_stack.h"

namespace kol {
namespace {

using testing::IsError;
using testing::IsOk;

constexpr std::size_t kFrame = 1024;

std::uintptr_t frame_address() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

struct Walk {
  Status failure;
  std::uintptr_t deepest = 0;  // frame address of the failing check
};

// Descends with at least kFrame bytes of stack per level, checking before each descent, until
// the check fails.
[[gnu::noinline]] void descend(std::size_t depth, Walk& walk) {
  volatile char frame[kFrame];
  frame[0] = static_cast<char>(depth);
  if (Status s = check_stack(); !s) {
    walk.failure = std::move(s);
    walk.deepest = frame_address();
    return;
  }
  descend(depth + 1, walk);
  frame[kFrame - 1] = frame[0];  // the frame is live across the call: no tail call
}

TEST(StackGuard, PassesWithStackToSpare) {
  EXPECT_THAT(check_stack(), IsOk());
  testing::run_on_stack(std::size_t{256} << 10, [] { EXPECT_THAT(check_stack(), IsOk()); });
}

// The walk fails with the reserve still free: it has used the thread's stack down to the reserve
// (within what the thread used before the walk began), never past it.
TEST(StackGuard, FailsAtTheReserveOfTheThreadsOwnStack) {
  for (const std::size_t size : {std::size_t{128} << 10, std::size_t{256} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    testing::run_on_stack(size, [size] {
      const std::uintptr_t start = frame_address();
      Walk walk;
      descend(0, walk);
      EXPECT_THAT(walk.failure,
                  IsError(ErrorKind::TooDeep, "Chain of operations is too deep to evaluate on this thread's stack"));
      const std::size_t used = start - walk.deepest;
      const std::size_t usable = size - std::min(stack_reserve(), size / 2);
      EXPECT_LE(used, usable);
      EXPECT_GE(used + (std::size_t{48} << 10), usable);
      // The thread keeps working once the walk has unwound.
      EXPECT_THAT(check_stack(), IsOk());
    });
  }
}

TEST(StackGuard, MainThreadMeasuresItsOwnStack) {
  const std::uintptr_t start = frame_address();
  Walk walk;
  descend(0, walk);
  EXPECT_FALSE(walk.failure.has_value());
  // Far more than a small thread allows: the bounds are this thread's, not a default.
  EXPECT_GT(start - walk.deepest, std::size_t{1} << 20);
}

}  // namespace
}  // namespace kol
