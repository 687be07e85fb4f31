/*
 * Checks how a read's destination is validated, chosen and laid out, using plain memory and a
 * local pool instead of a storage. The first test pins the order of the destination checks. The
 * next two cover both results of `materialize_out_buf`: a pooled buffer laid out by the given
 * order when there is no destination, or a view of the caller's memory when there is one. The last
 * two follow offsets, ownership and writability as a buffer is built, restrided and copied from.
 */
#include "kol/storage/buf.h"

#include "storage_test_util.h"
#include "test_util.h"

namespace kol::storage {
namespace {

using kol::testing::IsError;
using kol::testing::IsOk;

TEST(CheckOutBuf, StrideCountThenWritability) {
  std::byte mem[64];
  const std::vector<std::uint64_t> shape3 = {2, 2, 2};
  StridedBuf two = StridedBuf::writable(mem, Strides{8, 4});
  StridedBuf ro3 = StridedBuf::read_only(mem, Strides{16, 8, 4});
  StridedBuf ro2 = StridedBuf::read_only(mem, Strides{8, 4});
  StridedBuf ok = StridedBuf::writable(mem, Strides{16, 8, 4});
  EXPECT_THAT(check_out_buf(nullptr, shape3), IsOk());
  EXPECT_THAT(check_out_buf(&ok, shape3), IsOk());
  EXPECT_THAT(check_out_buf(&two, shape3),
              IsError(ErrorKind::InvalidArgument, "out buffer has 2 strides but array has 3 dimensions"));
  EXPECT_THAT(check_out_buf(&ro3, shape3),
              IsError(ErrorKind::InvalidArgument, "out buffer must be a writable destination, not a read-only view"));
  // This buffer breaks both rules, with 2 strides for 3 dims and no write access. Getting the
  // stride message shows that the count is compared first.
  EXPECT_THAT(check_out_buf(&ro2, shape3),
              IsError(ErrorKind::InvalidArgument, "out buffer has 2 strides but array has 3 dimensions"));
  try {
    (void)ro2.data_mut();
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "data_mut on a read-only StridedBuf view");
  }
}

TEST(MaterializeOutBuf, FreshBuffersFollowTheLayoutOrder) {
  BufferPool pool;
  const Alignment a4 = Alignment::checked(4);
  struct Case {
    std::vector<std::size_t> extents;
    std::vector<std::uint8_t> order;
    std::vector<std::size_t> strides;
    std::size_t bytes;
  };
  // The order names dims from outermost to innermost. For {2, 0, 1} with 4-byte items, dim 1 steps
  // 4, dim 0 steps 4 * 3 = 12 and dim 2 steps 12 * 2 = 24. No dims still means one element, hence
  // 4 bytes.
  const Case cases[] = {
      {{2, 3, 4}, {0, 1, 2}, {48, 16, 4}, 96},
      {{2, 3, 4}, {2, 0, 1}, {12, 4, 24}, 96},
      {{}, {}, {}, 4},
      {{3, 0}, {0, 1}, {0, 4}, 0},
      // Empty, so zero bytes, although the other extents alone would overflow.
      {{std::size_t{1} << 40, std::size_t{1} << 40, 0}, {0, 1, 2}, {0, 0, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extents));
    auto buf = materialize_out_buf(nullptr, pool, c.extents, 4, a4, c.order);
    ASSERT_THAT(buf, IsOk());
    EXPECT_TRUE(buf->is_pooled());
    EXPECT_EQ(std::vector<std::size_t>(buf->strides().begin(), buf->strides().end()), c.strides);
    EXPECT_GE(buf->data().size(), c.bytes);
  }
  // A size that does not fit is an error, never a smaller buffer.
  const std::vector<std::size_t> huge = {std::size_t{1} << 62, 8};
  // 2^62 * 8 is 2^65, which would wrap to 0 in 64 bits, so unchecked arithmetic would ask the pool
  // for an empty buffer.
  const std::uint8_t order[] = {0, 1};
  EXPECT_THAT(materialize_out_buf(nullptr, pool, huge, 4, a4, order),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 4: [4611686018427387904, 8]"));
}

TEST(MaterializeOutBuf, DestinationIsUsedWhateverTheOrder) {
  BufferPool pool;
  std::byte mem[96];
  // These are column-major steps for 2 x 3 x 4, while the order passed below would give {48, 16,
  // 4}. The caller's strides must win.
  StridedBuf out = StridedBuf::writable(mem, Strides{4, 8, 24});
  const std::size_t extents[] = {2, 3, 4};
  const std::uint8_t order[] = {0, 1, 2};
  auto buf = materialize_out_buf(&out, pool, extents, 4, Alignment::checked(4), order);
  ASSERT_THAT(buf, IsOk());
  EXPECT_FALSE(buf->is_pooled());
  EXPECT_EQ(buf->data_mut().data(), mem);
  EXPECT_EQ(buf->strides(), (Strides{4, 8, 24}));
}

TEST(StridedBuf, PooledOffsetViewsALaterPart) {
  BufferPool pool;
  PoolBuf p = pool.get(64, Alignment::checked(8));
  std::byte* base = p.data();
  StridedBuf b = StridedBuf::pooled(std::move(p), 16, Strides{8});
  EXPECT_EQ(b.data().data(), base + 16);
  EXPECT_EQ(b.data().size(), 48u);
  EXPECT_EQ(b.data_mut().data(), base + 16);
}

TEST(StridedBuf, RestridedKeepsOwnershipAndWritability) {
  BufferPool pool;
  PoolBuf p = pool.get(64, Alignment::checked(8));
  std::byte* base = p.data();
  StridedBuf pooled = StridedBuf::pooled(std::move(p), 8, Strides{8});
  // The new offset counts from the buffer's current start: 8 + 16 = 24, leaving 64 - 24 = 40
  // bytes.
  StridedBuf moved = std::move(pooled).restrided(16, Strides{0, 4});
  EXPECT_TRUE(moved.is_pooled());
  EXPECT_EQ(moved.data().data(), base + 24);
  EXPECT_EQ(moved.data().size(), 40u);
  EXPECT_EQ(moved.strides(), (Strides{0, 4}));
  { StridedBuf gone = std::move(moved); }
  EXPECT_EQ(pool.get(64, Alignment::checked(8)).data(), base);  // back in the pool

  std::int32_t mem[4] = {10, 11, 12, 13};
  StridedBuf ro = StridedBuf::read_only(std::as_bytes(std::span(mem)), Strides{4});
  // A backward step in two's complement from an origin at the last element: the elements reversed.
  StridedBuf reversed = std::move(ro).restrided(12, Strides{static_cast<std::size_t>(-4)});
  EXPECT_TRUE(reversed.is_read_only());
  std::int32_t dst[4] = {};
  StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dst)), Strides{4});
  StridedBuf view = out.view_mut(4, Strides{4});
  EXPECT_FALSE(view.is_read_only());
  EXPECT_EQ(view.data().data(), reinterpret_cast<std::byte*>(dst) + 4);
  // Three elements go from 13 backwards into the view, which starts one element into `dst`. So
  // `dst[0]` stays 0 and the 10 is not copied.
  const std::size_t three[] = {3};
  view.copy_from(reversed.data(), reversed.strides().span(), three, Dtype::new_scalar(ScalarKind::I32));
  EXPECT_THAT(dst, ::testing::ElementsAre(0, 13, 12, 11));
  try {
    (void)reversed.view_mut(0, Strides{4});
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "data_mut on a read-only StridedBuf view");
  }
}

}  // namespace
}  // namespace kol::storage
