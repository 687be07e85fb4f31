/*
 * Checks how read_outer_in_pieces splits a region into separate reads and where each piece lands.
 * Each test wraps an array whose item values equal their row-major index in a SpecStorage with a
 * chosen block shape and read size, so a value read back tells which item it came from. The
 * storage appends every requested region to a shared log, which the tests keep a handle on and
 * inspect after the call. Passing nullptr as destination makes the reader supply the buffer, while
 * passing a StridedBuf makes it fill the caller's memory.
 */
#include "kol/array/materialize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage_test_util.h"
#include "test_util.h"

namespace kol::array {
namespace {

using storage::ArraySpecDynamic;
using storage::ArraySpecShared;
using storage::ArrayStorageAny;
using storage::BlockShape;
using storage::StridedBuf;
using testing::IsOk;
using testing::VecStorage;

VecStorage iota_f64(std::uint64_t n) {
  std::vector<std::byte> bytes(n * 8);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(i);
    std::memcpy(bytes.data() + 8 * i, &v, 8);
  }
  return VecStorage(Dtype::new_scalar(ScalarKind::F64), DimDyn{n}, std::move(bytes));
}

// One block is 100 * 8 = 800 bytes and 40 of them, 32000 bytes, are the most that fit in 32768,
// hence 4000 items per piece.
TEST(MaterializeTest, PieceGridIsAnchoredAtTheOrigin) {
  // f64, block (100,), read size 32768..131072 bytes: pieces of 4000 items on a grid from 0.
  auto log = std::make_shared<testing::SpecStorage::Log>();
  const ArrayStorageAny src =
      ArrayStorageAny::make(testing::SpecStorage(iota_f64(100000), BlockShape{100}, storage::ReadSize{32768, 131072}, log));
  ReadContext ctx;
  const std::vector<IndexRange> region = {{1000, 100000}};
  auto buf = read_outer_in_pieces(src, region, nullptr, ctx);
  ASSERT_THAT(buf, IsOk());
  // The region starts inside the first grid cell, so the first piece is the short 1000..4000 and
  // 24 full pieces follow up to 100000.
  ASSERT_EQ(log->reads.size(), 25u);
  EXPECT_EQ(log->reads[0], (std::vector<IndexRange>{{1000, 4000}}));
  for (std::size_t k = 1; k < 25; ++k) {
    EXPECT_EQ(log->reads[k], (std::vector<IndexRange>{{4000 * k, 4000 * (k + 1)}})) << "piece " << k;
  }
  const auto data = buf->data();
  for (std::uint64_t i = 0; i < 99000; i += 997) {
    double v;
    std::memcpy(&v, data.data() + 8 * i, 8);
    EXPECT_EQ(v, static_cast<double>(i + 1000));
  }
}

TEST(MaterializeTest, StridedDestinationIsFilledPieceByPiece) {
  // i32 values 0.. in a 37 x 23 array, block (4, 4), tiny read sizes: many pieces in both dims.
  auto log = std::make_shared<testing::SpecStorage::Log>();
  const ArrayStorageAny src =
      ArrayStorageAny::make(testing::SpecStorage(testing::iota_i32(DimDyn{37, 23}), BlockShape{4, 4}, storage::ReadSize{64, 64}, log));
  const std::vector<IndexRange> region = {{3, 30}, {5, 23}};
  const std::size_t e0 = 27, e1 = 18;
  // Fortran order with a spare leading item, so the window offsets are exercised.
  std::vector<std::int32_t> dest(1 + e0 * e1, -1);
  // Skipping 4 bytes puts the window at dest[1], and the second stride of 4 * 27 = 108 bytes steps
  // over one column.
  StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dest)).subspan(4), storage::Strides{4, 4 * e0});
  ReadContext ctx;
  auto buf = read_outer_in_pieces(src, region, &out, ctx);
  ASSERT_THAT(buf, IsOk());
  EXPECT_GT(log->reads.size(), 4u);
  for (const auto& r : log->reads) {
    // Interior piece borders fall on the 4 x 4 grid from the origin.
    EXPECT_TRUE(r[0].begin == 3 || r[0].begin % 4 == 0);
    EXPECT_TRUE(r[1].begin == 5 || r[1].begin % 4 == 0);
  }
  EXPECT_EQ(dest[0], -1);
  for (std::size_t i = 0; i < e0; ++i) {
    for (std::size_t j = 0; j < e1; ++j) {
      // The source is row-major with 23 columns, so window item (0, 0) is source item (3, 5), with
      // value 3 * 23 + 5 = 74.
      ASSERT_EQ(dest[1 + i + j * e0], static_cast<std::int32_t>((i + 3) * 23 + j + 5)) << i << "," << j;
    }
  }
}

TEST(MaterializeTest, WholeExtentDimIsOnePieceWhateverItsBegin) {
  // Rows of 10 items fit twice in a piece: along dim 1 the region is covered whole.
  auto log = std::make_shared<testing::SpecStorage::Log>();
  const ArrayStorageAny src =
      ArrayStorageAny::make(testing::SpecStorage(testing::iota_i32(DimDyn{20, 16}), BlockShape{1, 1}, storage::ReadSize{80, 80}, log));
  const std::vector<IndexRange> region = {{0, 20}, {3, 13}};
  ReadContext ctx;
  auto buf = read_outer_in_pieces(src, region, nullptr, ctx);
  ASSERT_THAT(buf, IsOk());
  ASSERT_FALSE(log->reads.empty());
  // Cutting dim 1 at multiples of 10 would split 3..13 at 10, so seeing the full range in each
  // read shows that no such cut was made.
  for (const auto& r : log->reads) EXPECT_EQ(r[1], (IndexRange{3, 13}));
  for (std::size_t i = 0; i < 20; ++i) {
    // Column 2 of the result is source column 5. The strides come from the returned buffer, so the
    // check assumes no particular memory order.
    EXPECT_EQ(testing::load_i32(buf->data(), i * buf->strides()[0] + 2 * buf->strides()[1]),
              static_cast<std::int32_t>(i * 16 + 5));
  }
}

TEST(MaterializeTest, EmptyRegionReadsNothing) {
  auto log = std::make_shared<testing::SpecStorage::Log>();
  const ArrayStorageAny src =
      ArrayStorageAny::make(testing::SpecStorage(testing::iota_i32(DimDyn{6, 6}), BlockShape{2, 2}, storage::ReadSize{16, 16}, log));
  ReadContext ctx;
  const std::vector<IndexRange> region = {{2, 5}, {4, 4}};
  auto buf = read_outer_in_pieces(src, region, nullptr, ctx);
  ASSERT_THAT(buf, IsOk());
  EXPECT_TRUE(buf->is_pooled());
  EXPECT_TRUE(log->reads.empty());
}

// A piece is one block of four i32, 16 bytes, so the region needs four reads. The third fails but
// is still logged, the fourth is not tried, and items 0 to 7 from the first two stay in the
// destination.
TEST(MaterializeTest, LaterPieceErrorKeepsEarlierPieces) {
  auto log = std::make_shared<testing::SpecStorage::Log>();
  log->fail_at = 3;
  const ArrayStorageAny src = ArrayStorageAny::make(
      testing::SpecStorage(testing::iota_i32(DimDyn{16}), BlockShape{4}, storage::ReadSize{16, 16}, log));
  std::vector<std::int32_t> dest(16, -1);
  StridedBuf out = StridedBuf::writable(std::as_writable_bytes(std::span(dest)), storage::Strides{4});
  ReadContext ctx;
  const std::vector<IndexRange> region = {{0, 16}};
  EXPECT_THAT(read_outer_in_pieces(src, region, &out, ctx), testing::IsError(ErrorKind::Io, "IO error: gone"));
  EXPECT_EQ(log->reads.size(), 3u);
  EXPECT_THAT(dest, ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1));
}

}  // namespace
}  // namespace kol::array
