#include "kol/stack_guard.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "kol/array/compaction.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/reduce/reduce.h"
#include "kol/ops/shape/flip.h"
#include "kol/storage/any.h"
#include "storage_test_util.h"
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
  testing::run_on_stack(stack_reserve() + (std::size_t{64} << 10), [] { EXPECT_THAT(check_stack(), IsOk()); });
}

// The walk fails with the reserve still free: it has used the thread's stack down to the reserve
// (within what the thread used before the walk began), never past it.
TEST(StackGuard, FailsAtTheReserveOfTheThreadsOwnStack) {
  for (const std::size_t size :
       {stack_reserve() + (std::size_t{48} << 10), stack_reserve() + (std::size_t{256} << 10), std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    testing::run_on_stack(size, [size] {
      const std::uintptr_t start = frame_address();
      Walk walk;
      descend(0, walk);
      EXPECT_THAT(walk.failure,
                  IsError(ErrorKind::TooDeep, "Chain of operations is too deep to evaluate on this thread's stack"));
      const std::size_t used = start - walk.deepest;
      const std::size_t usable = size - stack_reserve();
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


constexpr unsigned char kPaint = 0xa5;

// Paints the calling thread's stack below this frame, runs f, and returns how many bytes below
// this frame f touched. Not instrumented: the painted bytes belong to no live frame.
[[gnu::noinline, gnu::no_sanitize_address]] std::size_t stack_touched_by(const std::function<void()>& f) {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  EXPECT_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  pthread_attr_destroy(&attr);
  auto* low = static_cast<volatile unsigned char*>(addr);
  const std::uintptr_t top = frame_address() - 512;  // this frame's own locals lie above
  for (volatile unsigned char* p = low; reinterpret_cast<std::uintptr_t>(p) < top; ++p) *p = kPaint;
  f();
  volatile unsigned char* p = low;
  while (reinterpret_cast<std::uintptr_t>(p) < top && *p == kPaint) ++p;
  return frame_address() - reinterpret_cast<std::uintptr_t>(p);
}

storage::ArrayStorageAny compacted_iota(std::int32_t offset) {
  std::vector<std::byte> bytes(64 * 64 * 4);
  for (std::int32_t i = 0; i < 64 * 64; ++i) {
    const std::int32_t v = i % 7 == 0 ? offset : i;  // zero divisors for the division case
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  const testing::VecStorage vec(Dtype::new_scalar(ScalarKind::I32), DimDyn{64, 64}, std::move(bytes));
  storage::ArrayParams params;
  EXPECT_THAT(params.set_block_shape(std::vector<std::uint32_t>{16, 16}), IsOk());
  ReadContext ctx;
  auto c = array::compact_storage(vec, params, ctx);
  EXPECT_THAT(c, IsOk());
  return storage::ArrayStorageAny::make(std::move(*c));
}

// The reserve covers the deepest work below a check: one node's read over its inputs (down to the
// next check, or through a leaf's decode), its kernels, and its failure paths, measured for each
// family of nodes with a fifth to spare.
TEST(StackGuard, ReserveCoversOneLevelOfEveryNodeFamily) {
  using storage::ArrayStorageAny;
  const ArrayStorageAny a = compacted_iota(0), b = compacted_iota(3);
  const std::size_t dim0[] = {0};
  const auto must = [](auto r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  struct Case {
    std::string name;
    ArrayStorageAny node;
    std::vector<IndexRange> region;
  };
  const auto& add = ops::binary::kRow<ops::binary::AddKernel>;
  const auto& div = ops::binary::kRow<ops::binary::DivKernel>;
  const std::vector<Case> cases = {
      {"elementwise over decoded blocks", must(*ops::build_same_kind(add, a, b)),
       {{3, 61}, {5, 64}}},
      {"reduction", must(ops::reduce::kSumRow(a, dim0)), {{0, 64}}},
      {"view", ArrayStorageAny::make(must(ops::shape::Flip::make(a, dim0))), {{1, 40}, {2, 33}}},
      {"failing region check", must(*ops::build_same_kind(add, a, b)), {{0, 65}, {0, 64}}},
      {"integer division by zero", must(*ops::build_same_kind(div, b, a)),
       {{0, 64}, {0, 64}}},
  };
  testing::run_on_stack(std::size_t{1} << 20, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t used = stack_touched_by([&] {
        ReadContext ctx;
        try {
          (void)c.node.read_data(c.region, ctx, nullptr);
        } catch (const std::exception&) {
          // the division's internal failure: its unwinding is measured too
        }
      });
      EXPECT_LE(used + used / 5, stack_reserve());
    }
  });
}

// The small threads' rule of the Release build (the wheel's): below the frames of a caller (an
// interpreter's), a thread of 32 KiB reads or compacts an array with no chain above its leaf, and
// one of 64 KiB reads a chain of ten nodes over it (62 KiB is the least that does). The other
// builds' frames differ (66 KiB for that chain at -O2 and -Os, 74 KiB unoptimised, several times
// more instrumented): their small threads are larger, by their reserve's ratio to the Release
// build's and at least twice.
constexpr std::size_t kCaller = std::size_t{12} << 10;
constexpr std::size_t kSmallThread = std::size_t{32} << 10;
std::size_t small_thread_scale() {
  constexpr std::size_t kReleaseReserve = std::size_t{20} << 10;
  const std::size_t by_reserve = (stack_reserve() + kReleaseReserve - 1) / kReleaseReserve;
  return KOL_TEST_RELEASE_BUILD ? by_reserve : std::max<std::size_t>(by_reserve, 2);
}

// Like every outer read, the small threads' reads read the root's held storage, and only the
// descents below it check the stack.
TEST(StackGuard, SmallThreadsReadShallowChains) {
  using storage::ArrayStorageAny;
  const std::size_t scale = small_thread_scale();
  const ArrayStorageAny a = compacted_iota(0);
  ArrayStorageAny chain = a;
  for (int i = 0; i < 10; ++i) chain = **ops::build_same_kind(ops::binary::kRow<ops::binary::AddKernel>, chain, a);
  const std::vector<IndexRange> region = {{0, 64}, {0, 64}};
  const auto read_below_caller = [&](const ArrayStorageAny& s) {
    volatile char caller[kCaller];
    caller[0] = 0;
    ReadContext ctx;
    EXPECT_THAT(s.storage().read_data(region, ctx, nullptr), IsOk());
    caller[kCaller - 1] = caller[0];
  };
  testing::run_on_stack(scale * kSmallThread, [&] { read_below_caller(a); });
  testing::run_on_stack(scale * 2 * kSmallThread, [&] { read_below_caller(chain); });
}

// Compaction checks no stack: the read of its root and its encoders (the byte shuffle's staging
// buffers, zstd) run on the small thread's headroom, measured here for each width of the byte
// shuffle, over whole blocks (encoded where they lie) and clipped ones (gathered).
TEST(StackGuard, SmallThreadsCompactALeaf) {
  const std::size_t room = small_thread_scale() * kSmallThread - kCaller;
  const DimDyn shape{100, 70};
  testing::run_on_stack(std::size_t{1} << 20, [&] {
    for (const ScalarKind kind :
         {ScalarKind::U8, ScalarKind::I16, ScalarKind::F32, ScalarKind::F64, ScalarKind::ComplexF64}) {
      const Dtype dtype = Dtype::new_scalar(kind);
      SCOPED_TRACE(dtype.itemsize());
      std::vector<std::byte> bytes(shape.size() * dtype.itemsize());
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 37 % 251);
      const testing::VecStorage leaf(dtype, shape, std::move(bytes));
      const std::size_t used = stack_touched_by([&] {
        storage::ArrayParams params;
        EXPECT_THAT(params.set_block_shape(std::vector<std::uint32_t>{32, 32}), IsOk());
        ReadContext ctx;
        EXPECT_THAT(array::compact_storage(leaf, params, ctx), IsOk());
      });
      EXPECT_LE(used + used / 5, room) << used;
    }
  });
}

}  // namespace
}  // namespace kol
