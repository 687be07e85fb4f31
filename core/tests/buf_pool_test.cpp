#include "kol/util/buf_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <algorithm>
#include <optional>

#include "kol/util/alloc_failure.h"

namespace kol {
namespace {

Alignment align(std::uint64_t a) { return Alignment::checked(a); }
bool aligned_to(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

// Each test starts with an empty reserve, whatever the reads before it gave up.
class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { BufferPool::release_reserve(); }
};

TEST_F(BufferPoolTest, SmallClassIsServedAt32AndReused) {
  BufferPool pool;
  std::byte* first;
  {
    PoolBuf b = pool.get(100, align(8));
    EXPECT_EQ(b.capacity(), 100u);
    EXPECT_EQ(b.alignment(), 32u);
    EXPECT_TRUE(aligned_to(b.data(), 32));
    first = b.data();
  }
  PoolBuf again = pool.get(50, align(1));
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.capacity(), 100u);
}

TEST_F(BufferPoolTest, TooSmallBufferIsReplacedByOneOfExactSize) {
  BufferPool pool;
  {
    PoolBuf a = pool.get(100, align(4));
    PoolBuf b = pool.get(40, align(4));
  }  // b (40) is destroyed first, then a (100): the last released is the 100-byte buffer.
  EXPECT_EQ(pool.free_capacities(align(4)), (std::vector<std::size_t>{40, 100}));
  {
    PoolBuf big = pool.get(64, align(4));  // pops 100: large enough, lent as is
    EXPECT_EQ(big.capacity(), 100u);
    PoolBuf next = pool.get(64, align(4));  // pops 40: too small, replaced by exactly 64
    EXPECT_EQ(next.capacity(), 64u);
    EXPECT_TRUE(pool.free_capacities(align(4)).empty());
  }
  EXPECT_EQ(pool.free_capacities(align(4)), (std::vector<std::size_t>{64, 100}));
}

// A request passes over smaller buffers given back after a large enough one (a read's kept blocks
// between its pieces), instead of dropping the latest and allocating anew each time.
TEST_F(BufferPoolTest, ARequestTakesTheLatestLargeEnoughBuffer) {
  BufferPool pool;
  std::optional<PoolBuf> big(pool.get(1000, align(8)));
  std::optional<PoolBuf> s1(pool.get(10, align(8)));
  std::optional<PoolBuf> s2(pool.get(10, align(8)));
  std::byte* const big_data = big->data();
  big.reset();
  s1.reset();
  s2.reset();  // given back: 1000, then 10 and 10
  PoolBuf again = pool.get(500, align(8));
  EXPECT_EQ(again.data(), big_data);
  EXPECT_EQ(pool.free_capacities(align(8)), (std::vector<std::size_t>{10, 10}));
}

TEST_F(BufferPoolTest, ReuseIsLastInFirstOut) {
  BufferPool pool;
  std::optional<PoolBuf> x(pool.get(10, align(16)));
  std::optional<PoolBuf> y(pool.get(10, align(16)));
  std::byte* px = x->data();
  std::byte* py = y->data();
  x.reset();
  y.reset();
  PoolBuf first = pool.get(8, align(2));
  PoolBuf second = pool.get(8, align(2));
  EXPECT_EQ(first.data(), py);
  EXPECT_EQ(second.data(), px);
}

TEST_F(BufferPoolTest, ZeroLengthRequests) {
  BufferPool pool;
  {
    PoolBuf z = pool.get(0, align(4));
    EXPECT_EQ(z.capacity(), 0u);
    EXPECT_NE(z.data(), nullptr);
  }
  { PoolBuf keep = pool.get(24, align(4)); }
  // With buffers in the class, a zero-length request takes the last one whatever its capacity.
  PoolBuf z = pool.get(0, align(4));
  EXPECT_EQ(z.capacity(), 24u);
}

TEST_F(BufferPoolTest, LargeClassesAreSortedAndNeverShared) {
  BufferPool pool;
  {
    PoolBuf a = pool.get(10, align(64));
    PoolBuf b = pool.get(10, align(256));
    PoolBuf c = pool.get(10, align(128));
    EXPECT_TRUE(aligned_to(a.data(), 64));
    EXPECT_TRUE(aligned_to(b.data(), 256));
    EXPECT_TRUE(aligned_to(c.data(), 128));
    EXPECT_EQ(c.alignment(), 128u);
  }
  EXPECT_EQ(pool.large_class_alignments(), (std::vector<std::size_t>{64, 128, 256}));
  EXPECT_EQ(pool.free_capacities(align(128)), (std::vector<std::size_t>{10}));
  // A request for 64 never takes the buffer of class 128.
  PoolBuf d = pool.get(10, align(64));
  EXPECT_EQ(pool.free_capacities(align(128)), (std::vector<std::size_t>{10}));
  EXPECT_TRUE(pool.free_capacities(align(64)).empty());
}

TEST_F(BufferPoolTest, TrimFreesTheLargestFreeBuffersAcrossClassesAndKeepsTheRestInOrder) {
  BufferPool pool;
  std::byte* small_40;
  {
    std::optional<PoolBuf> lent;
    {
      PoolBuf a = pool.get(100, align(8));
      PoolBuf b = pool.get(40, align(8));
      PoolBuf c = pool.get(300, align(8));
      PoolBuf d = pool.get(200, align(64));
      PoolBuf e = pool.get(0, align(64));
      PoolBuf f = pool.get(50, align(64));
      small_40 = b.data();
      lent.emplace(pool.get(1000, align(8)));
    }  // released f, e, d, c, b, a
    EXPECT_EQ(pool.free_bytes(), 100u + 40 + 300 + 200 + 50);
    EXPECT_EQ(pool.allocations(), 7u);
    // Within the budget nothing goes, the empty buffer included.
    EXPECT_EQ(pool.trim(690), 0u);
    EXPECT_EQ(pool.free_capacities(align(64)), (std::vector<std::size_t>{50, 0, 200}));
    // 300 then 200 go, the largest of both classes; 100 + 40 + 50 fit in 200.
    EXPECT_EQ(pool.trim(200), 500u);
    EXPECT_EQ(pool.free_bytes(), 190u);
    EXPECT_EQ(pool.free_capacities(align(8)), (std::vector<std::size_t>{40, 100}));
    EXPECT_EQ(pool.free_capacities(align(64)), (std::vector<std::size_t>{50}));
  }  // the lent buffer comes back untrimmed
  EXPECT_EQ(pool.free_capacities(align(8)), (std::vector<std::size_t>{40, 100, 1000}));
  EXPECT_EQ(pool.free_bytes(), 1190u);
  // What was kept is lent again without allocating, in its order.
  PoolBuf big = pool.get(1000, align(8));
  PoolBuf next = pool.get(100, align(8));
  PoolBuf last = pool.get(40, align(8));
  EXPECT_EQ(last.data(), small_40);
  EXPECT_EQ(pool.allocations(), 7u);
  EXPECT_EQ(pool.free_bytes(), 50u);
  EXPECT_EQ(pool.trim(0), 50u);
  EXPECT_TRUE(pool.free_capacities(align(64)).empty());
}

// Buffers of many sizes given back (the results of a halo that grows level by level): within a
// read they are all kept, being what it held at once; once it has ended, the free ones stay within
// their room, the largest freed first, and one larger than the cap is not kept.
TEST_F(BufferPoolTest, FreeBuffersStayWithinTheirRoom) {
  BufferPool pool;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kCap = BufferPool::kFreeBytesMax;
  {
    std::vector<PoolBuf> lent;
    for (std::size_t k = 1; k <= 24; ++k) lent.push_back(pool.get(k * kMiB, align(64)));
  }  // 300 MiB given back, 1 MiB first
  EXPECT_EQ(pool.free_bytes(), 300 * kMiB);
  EXPECT_EQ(pool.trim_to_reserve(SIZE_MAX), 0u);
  { PoolBuf again = pool.get(kMiB, align(64)); }  // the latest, 24 MiB, lent and given back
  const std::vector<std::size_t> kept = pool.free_capacities(align(64));
  EXPECT_LE(pool.free_bytes(), BufferPool::free_room(24 * kMiB));
  // A trim frees an eighth of the room beyond what the buffer given back needs.
  const std::size_t room = BufferPool::free_room(24 * kMiB);
  EXPECT_GE(pool.free_bytes(), room - room / BufferPool::kTrimSlack - 24 * kMiB);
  // The largest went first: the smallest stay, and the last given back.
  EXPECT_EQ(kept.front(), kMiB);
  EXPECT_EQ(kept.back(), 24 * kMiB);
  const std::size_t before = pool.free_bytes();
  { PoolBuf huge = pool.get(kCap + 1, align(64)); }
  EXPECT_LE(pool.free_bytes(), before);
  EXPECT_EQ(pool.owned_bytes(), pool.free_bytes());
}

// A band's results, alike in size, come back together between smaller buffers and are lent again
// without allocating, though they add up past `kFreeBytesMax`.
TEST_F(BufferPoolTest, AlikeBuffersGivenBackTogetherAreKept) {
  BufferPool pool;
  constexpr std::size_t kBand = 264 * 4000 * 8;  // 8.4 MB
  constexpr std::size_t kParts = 6;
  static_assert(kParts * kBand > BufferPool::kFreeBytesMax);
  for (int band = 0; band < 3; ++band) {
    std::vector<PoolBuf> parts;
    for (std::size_t k = 0; k < kParts; ++k) parts.push_back(pool.get_fitted(kBand - 8 * 4000 * (k % 2), align(64)));
    for (int k = 0; k < 100; ++k) (void)pool.get(4096, align(64));
    parts.clear();
    for (int k = 0; k < 100; ++k) (void)pool.get(512, align(8));
  }
  EXPECT_EQ(pool.allocations(), kParts + 2);
}

// Thousands of buffers given back past the room (the blocks a read of narrow blocks decoded, with
// as many kept from a read before): a trim leaves a slack of an eighth of the room, so that the puts
// after it do not each rank every free buffer again, and the free ones stay within their room.
TEST_F(BufferPoolTest, TrimsLeaveSlackSoThatGivingBackStaysCheap) {
  BufferPool pool;
  constexpr int kBlocks = 20000;
  constexpr std::size_t kHeld = kBlocks / 2 * (4096 + 4160);  // 82.6 MB, past the room of 32 MiB
  const auto read = [&](Alignment a) {
    std::vector<PoolBuf> lent;
    for (int k = 0; k < kBlocks; ++k) lent.push_back(pool.get(4096 + 64 * (k % 2), a));
  };
  read(align(64));
  (void)pool.trim_to_reserve(SIZE_MAX);
  read(align(128));
  EXPECT_LE(pool.free_bytes(), kHeld);
  EXPECT_GE(pool.trims(), 1u);
  EXPECT_LE(pool.trims(), 32u);
  EXPECT_EQ(pool.owned_bytes(), pool.free_bytes());
}

// A read in pieces of a deep chain holds a buffer per level in each piece, more than the room:
// every piece after the first takes the buffers the one before gave back, and once the read has
// ended they stay only within the room.
TEST_F(BufferPoolTest, BuffersAReadHeldAtOnceServeItsNextPiece) {
  BufferPool pool;
  constexpr std::size_t kLevels = 300;
  constexpr std::size_t kPiece = 64 * 257 * 8;
  static_assert(kLevels * kPiece > BufferPool::kFreeBytesMax);
  for (int piece = 0; piece < 4; ++piece) {
    std::vector<PoolBuf> levels;
    for (std::size_t k = 0; k < kLevels; ++k) levels.push_back(pool.get(kPiece - 8 * (piece % 2), align(64)));
  }
  EXPECT_EQ(pool.allocations(), kLevels);
  EXPECT_EQ(pool.trim_to_reserve(SIZE_MAX), 0u);
  { PoolBuf next_read = pool.get(kPiece, align(64)); }
  EXPECT_LE(pool.free_bytes(), BufferPool::free_room(kPiece));
}

TEST_F(BufferPoolTest, ImpossibleSizesFailInsteadOfLendingLess) {
  BufferPool pool;
  EXPECT_THROW((void)pool.get(SIZE_MAX, align(8)), std::bad_alloc);
  EXPECT_THROW((void)pool.get(RawAlignedBytes::max_capacity(RuntimeAlign(32)) + 1, align(8)), std::bad_alloc);
  // The failure tells what and how much.
  try {
    (void)pool.get(SIZE_MAX, align(8));
    ADD_FAILURE() << "no failure";
  } catch (const AllocationFailure& e) {
    EXPECT_STREQ(e.what(), "failed to allocate an aligned buffer of 18446744073709551615 bytes");
  }
  // The pool stays usable.
  PoolBuf ok = pool.get(16, align(8));
  EXPECT_EQ(ok.capacity(), 16u);
}

// A fitted buffer is a free one within the fit limit, else a new one of exactly the length: never
// the large buffer that `get` would lend. The pool counts what it owns, lent or free.
TEST_F(BufferPoolTest, FittedBuffersHoldAboutTheirLength) {
  BufferPool pool;
  {
    PoolBuf big = pool.get(1 << 20, align(8));
    PoolBuf near = pool.get(200, align(8));
  }
  EXPECT_EQ(pool.owned_bytes(), (1u << 20) + 200);
  {
    PoolBuf small = pool.get_fitted(160, align(8));  // 200 is within 160's limit; 1 MiB is not
    EXPECT_EQ(small.capacity(), 200u);
    PoolBuf tiny = pool.get_fitted(16, align(8));  // nothing fits: exactly 16
    EXPECT_EQ(tiny.capacity(), 16u);
    EXPECT_EQ(pool.free_capacities(align(8)), (std::vector<std::size_t>{1u << 20}));
    PoolBuf lent = pool.get(16, align(8));  // `get` lends the last one given back, whatever its size
    EXPECT_EQ(lent.capacity(), 1u << 20);
  }
  EXPECT_EQ(pool.owned_bytes(), (1u << 20) + 200 + 16);
  EXPECT_EQ(pool.peak_owned_bytes(), pool.owned_bytes());
  PoolBuf grown = pool.get(2 << 20, align(8));  // pops 200 (given back last; too small, freed)
  EXPECT_EQ(pool.owned_bytes(), (1u << 20) + 16 + (2u << 20));
}

// What a pool gives up at the end of a read goes to the reserve that every pool shares, and serves
// the requests of any pool that it fits instead of a new allocation; past the reserve's bytes it
// is freed, and releasing the reserve frees the rest.
TEST_F(BufferPoolTest, BuffersGivenUpToTheReserveServeAnyPool) {
  constexpr std::size_t kBig = 256 << 10;
  std::byte* given;
  {
    BufferPool a;
    {
      PoolBuf big = a.get(kBig, align(8));
      PoolBuf small = a.get(100, align(8));
      given = big.data();
    }
    EXPECT_EQ(a.trim_to_reserve(100), kBig);  // the largest goes first
    EXPECT_EQ(a.free_capacities(align(8)), (std::vector<std::size_t>{100}));
    EXPECT_EQ(BufferPool::reserve_bytes(), kBig);
  }
  BufferPool b;
  {
    PoolBuf larger = b.get(2 * kBig, align(8));  // what it holds is too small
    PoolBuf wider = b.get(kBig, align(64));      // another class
    PoolBuf smaller = b.get(kBig / 2, align(8));  // it would hold more than fits
    EXPECT_EQ(BufferPool::reserve_bytes(), kBig);
    PoolBuf fits = b.get(kBig - 1000, align(8));
    EXPECT_EQ(fits.data(), given);
    EXPECT_EQ(fits.capacity(), kBig);
    EXPECT_EQ(BufferPool::reserve_bytes(), 0u);
    EXPECT_EQ(b.allocations(), 4u);
    EXPECT_EQ(b.owned_bytes(), 3 * kBig + kBig / 2 + kBig);
  }
  // Two pools give up more than the reserve holds: what passes it is freed.
  for (int pool = 0; pool < 2; ++pool) {
    BufferPool p;
    {
      std::vector<PoolBuf> bufs;
      for (std::size_t i = 0; i < BufferPool::kReserveBytes / kBig; ++i) bufs.push_back(p.get(kBig, align(8)));
    }
    EXPECT_EQ(p.trim_to_reserve(0), BufferPool::kReserveBytes);
  }
  EXPECT_EQ(BufferPool::reserve_bytes(), BufferPool::kReserveBytes);
  EXPECT_EQ(BufferPool::release_reserve(), BufferPool::kReserveBytes);
  EXPECT_EQ(BufferPool::reserve_bytes(), 0u);
  // A plain trim frees what it gives up.
  BufferPool c;
  { PoolBuf big = c.get(kBig, align(8)); }
  EXPECT_EQ(c.trim(0), kBig);
  EXPECT_EQ(BufferPool::reserve_bytes(), 0u);
}

TEST(RawAlignedBytes, GrowAmortized) {
  RawAlignedBytes raw(RuntimeAlign(8));
  raw.grow_amortized(0, 3);
  EXPECT_EQ(raw.capacity(), 8u);
  RawAlignedBytes r16(8, RuntimeAlign(8));
  std::memcpy(r16.data(), "abcdefgh", 8);
  r16.grow_amortized(8, 1);
  EXPECT_EQ(r16.capacity(), 16u);
  EXPECT_EQ(std::memcmp(r16.data(), "abcdefgh", 8), 0);
  RawAlignedBytes r108(8, RuntimeAlign(8));
  r108.grow_amortized(8, 100);
  EXPECT_EQ(r108.capacity(), 108u);
  EXPECT_THROW(r108.grow_amortized(8, SIZE_MAX), std::bad_alloc);
  EXPECT_EQ(r108.capacity(), 108u);
  EXPECT_THROW(RuntimeAlign(12), InternalError);
}

TEST(AlignedVec, ReserveKeepsContents) {
  AlignedVec v(RuntimeAlign(64));
  v.reserve(5);
  v.set_len(5);
  std::memcpy(v.data(), "hello", 5);
  v.reserve(1000);
  EXPECT_GE(v.capacity(), 1005u);
  EXPECT_EQ(std::memcmp(v.data(), "hello", 5), 0);
  EXPECT_TRUE(aligned_to(v.data(), 64));
  EXPECT_THROW(v.set_len(v.capacity() + 1), InternalError);
}

}  // namespace
}  // namespace kol
