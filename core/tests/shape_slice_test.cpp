/*
 * Checks a view that cuts and steps each dimension of an operand: items with optional, possibly
 * negative bounds are resolved against the extents, then reads are mapped back through start and
 * step. Resolution is tested first on its own, for values and for the order of its errors, then
 * through construction and full conformance runs against an iota oracle. The read tests look at
 * the route taken, using a log of the operand's reads: a forwarded region, a covering box with
 * scaled strides, or separate reads into a destination.
 */
#include "kol/ops/shape/slice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kol/ops/shape/broadcast.h"
#include "kol/storage/plain.h"
#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::DimSlice;
using ops::shape::Slice;
using ops::shape::SliceItem;
using ::testing::ElementsAre;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

ElementOracle slice_oracle(const Slice& v) {
  // Copied so that the oracle owns its slices and does not point into the view.
  std::vector<DimSlice> s(v.slices().begin(), v.slices().end());
  return iota_oracle(vec(v.operand().shape()), [s](std::span<const std::uint64_t> i) {
    std::vector<std::uint64_t> j;
    // For a 0-d view the loop does not run and j stays empty, which the iota oracle turns into
    // linear index 0.
    for (std::size_t d = 0; d < s.size(); ++d) j.push_back(s[d].start + i[d] * s[d].step);
    return j;
  });
}

// A negative bound counts from the extent, a missing one means the full side, and a start equal to
// the extent is a legal empty slice. The length is (end - start) / step rounded up: 1 to 8 by 3
// picks 1, 4 and 7, so 3. In the last case the distance is (2^64 - 1) - (2^63 - 1) = 2^63, and
// step 2 halves it to 2^62.
TEST(SliceTest, ResolveItems) {
  struct Case {
    SliceItem item;
    std::uint64_t extent;
    std::uint64_t start, end, len;
  };
  const Case cases[] = {
      {{-1, std::nullopt, 1}, 5, 4, 5, 1},
      {{5, std::nullopt, 1}, 5, 5, 5, 0},
      {{std::nullopt, -5, 1}, 5, 0, 0, 0},
      {{1, 8, 3}, 10, 1, 8, 3},
      {{0, 0, 2}, 10, 0, 0, 0},
      {{std::nullopt, std::nullopt, 4}, 9, 0, 9, 3},
      // Extents of 2^63 and beyond wrap exactly.
      {{-1, std::nullopt, 1}, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, 1},
      {{INT64_MIN, -1, 1}, std::uint64_t{1} << 63, 0, (std::uint64_t{1} << 63) - 1, (std::uint64_t{1} << 63) - 1},
      {{INT64_MAX, std::nullopt, 2}, UINT64_MAX, std::uint64_t{INT64_MAX}, UINT64_MAX, std::uint64_t{1} << 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extent));
    auto r = DimSlice::resolve(c.item, c.extent);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->len(), c.len);
  }
}

// Out-of-bounds messages quote the bound as given (-6), while the start/end comparison quotes
// resolved values: on extent 5, -1 and -3 appear as 4 and 2. The last case lies one below the
// lowest start allowed, since -(2^63 - 1) would still resolve to 0.
TEST(SliceTest, ResolveErrorsInOrder) {
  struct Case {
    SliceItem item;
    std::uint64_t extent;
    const char* message;
  };
  const Case cases[] = {
      {{-6, std::nullopt, 1}, 5, "slice start -6 is out of bounds for dim with size 5"},
      {{std::nullopt, 6, 1}, 5, "slice end 6 is out of bounds for dim with size 5"},
      {{3, 1, 1}, 5, "slice start 3 must be <= end 1"},
      {{-1, -3, 1}, 5, "slice start 4 must be <= end 2"},
      {{0, std::nullopt, 0}, 5, "slice step 0 is not supported (must be >= 1)"},
      {{0, std::nullopt, -1}, 5, "slice step -1 is not supported (must be >= 1)"},
      // A bad start wins over a bad end and a bad step.
      {{9, 9, 0}, 5, "slice start 9 is out of bounds for dim with size 5"},
      {{INT64_MIN, std::nullopt, 1}, (std::uint64_t{1} << 63) - 1,
       "slice start -9223372036854775808 is out of bounds for dim with size 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(DimSlice::resolve(c.item, c.extent), IsError(ErrorKind::InvalidIndex, c.message));
  }
}

TEST(SliceTest, ConstructionErrorsReleaseTheOperand) {
  auto destroyed = std::make_shared<int>(0);
  // Each call builds a fresh operand that shares the one counter, so the two failed constructions
  // below must add up to 2.
  const auto operand = [&] { return storage::ArrayStorageAny::make(iota_i32({3, 4, 5}, destroyed)); };
  const SliceItem all{};
  EXPECT_THAT(Slice::make(operand(), std::vector<SliceItem>{all, all}),
              IsError(ErrorKind::InvalidIndex, "slice has 2 items but array has 3 dims"));
  EXPECT_THAT(Slice::make(operand(), std::vector<SliceItem>{all, {0, 5, 1}, {0, 9, 1}}),
              IsError(ErrorKind::InvalidIndex, "slice end 5 is out of bounds for dim with size 4"));
  // A failed make must not keep its operand alive. The second failure also shows that dimensions
  // are resolved in order: dim 1 is reported although dim 2 is out of bounds too.
  EXPECT_EQ(*destroyed, 2);
}

TEST(SliceTest, BlockShapeShrinksToCutDims) {
  storage::ArrayParams p;
  ASSERT_THAT(p.set_block_shape(std::vector<std::uint32_t>{64, 64}), IsOk());
  ReadContext ctx;
  auto c = array::Array(plain_iota({1000, 1000})).compact_with(p, ctx);
  ASSERT_THAT(c, IsOk());
  auto v = Slice::make(c->storage(), std::vector<SliceItem>{{0, 10, 1}, {5, 5, 1}});
  ASSERT_THAT(v, IsOk());
  // The view has shape 10 x 0. Its block shape is cut to 10 in the first dimension, but stays at 1
  // in the empty one, never 0.
  EXPECT_THAT(v->spec().block_shape(), ElementsAre(10, 1));
  // Lengths 500 and 143 (1000 / 7 rounded up) both exceed 64, so the operand's blocks are kept.
  // Block extents are not divided by the step.
  EXPECT_THAT(Slice::make(c->storage(), std::vector<SliceItem>{{0, 500, 1}, {0, 1000, 7}})->spec().block_shape(),
              ElementsAre(64, 64));
  EXPECT_EQ(v->spec().flags(), 0);
  EXPECT_EQ(&v->spec().shared(), &c->storage().spec().shared());
  EXPECT_EQ(v->info().name(), "Slice");
}

TEST(SliceTest, Conformance) {
  struct Case {
    const char* name;
    storage::ArrayStorageAny operand;
    std::vector<SliceItem> items;
  };
  Case cases[] = {
      {"plain, unit steps", plain_iota({6, 7}), {{1, 5, 1}, {-4, std::nullopt, 1}}},
      {"plain, stepped", plain_iota({9, 8}), {{1, 8, 3}, {0, 7, 2}}},
      {"plain, one stepped dim", plain_iota({5, 9}), {{std::nullopt, std::nullopt, 1}, {1, 9, 4}}},
      {"compact, stepped", compact_iota({10, 11}, {3, 4}), {{2, 10, 3}, {1, std::nullopt, 1}}},
      {"compact, every dim stepped", compact_iota({7, 6, 5}, {2, 3, 2}), {{0, 7, 2}, {1, 6, 2}, {0, 5, 3}}},
      {"empty result", plain_iota({4, 5}), {{2, 2, 3}, {0, 5, 1}}},
      {"0-d", plain_iota({}), {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Slice::make(c.operand, c.items);
    ASSERT_THAT(v, IsOk());
    // The oracle reads the resolved slices from the view, so a wrong resolution would pass here;
    // ResolveItems is the test that catches it.
    check_storage_conformance(*v, slice_oracle(*v));
  }
}

TEST(SliceTest, ReadPaths) {
  std::shared_ptr<CountingStorage::Log> log;
  auto plain = plain_iota({6, 8});
  ReadContext ctx;
  // The start of the operand's memory, against which a returned address can be compared to prove
  // that nothing was copied. The cast relies on plain_iota building a Plain.
  const std::byte* base = static_cast<const storage::Plain&>(plain.storage()).data();

  // Unit steps: forwarded with shifted bounds, the operand's own view returned.
  auto unit = Slice::make(counted(plain, log), std::vector<SliceItem>{{1, 5, 1}, {2, 8, 1}});
  ASSERT_THAT(unit, IsOk());
  auto r = unit->read_data(std::vector<IndexRange>{{1, 3}, {0, 2}}, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  // The starts 1 and 2 are added to the view's ranges: rows [1, 3) become [2, 4) and columns [0,
  // 2) become [2, 4).
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{2, 4}, IndexRange{2, 4}));
  // Row 2, column 2 of rows 8 wide, at 4 bytes an element: 72 bytes in.
  EXPECT_EQ(r->data().data(), base + 4 * (2 * 8 + 2));

  // Steps over NumPy memory without destination: one read of the covering box, strides scaled.
  auto stepped = Slice::make(counted(plain, log), std::vector<SliceItem>{{1, 6, 2}, {0, 8, 3}});
  ASSERT_THAT(stepped, IsOk());
  r = stepped->read_data(std::vector<IndexRange>{{0, 3}, {1, 3}}, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  // Still one, because counted() puts a new log in place of the one the unit-step view used.
  ASSERT_EQ(log->reads.size(), 1u);
  // View rows 0 to 2 are operand rows 1, 3 and 5; view columns 1 and 2 are operand columns 3 and
  // 6. The box ends one past the last position used, not a full step later.
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{1, 6}, IndexRange{3, 7}));
  EXPECT_TRUE(r->is_read_only());
  // The operand's strides are 32 and 4 bytes; steps 2 and 3 make them 64 and 12.
  EXPECT_THAT(r->strides(), ElementsAre(64, 12));

  // With a destination: one read per stepped position, each straight into it.
  std::vector<std::int32_t> dst(6, -1);
  storage::Strides st;
  st.push_back(8);
  st.push_back(4);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  auto w = stepped->read_data(std::vector<IndexRange>{{0, 3}, {1, 3}}, ctx, &out);
  ASSERT_THAT(w, IsOk());
  // One read from before plus 3 rows times 2 columns, as both dimensions are stepped. Index 1 is
  // thus the first read with a destination.
  EXPECT_EQ(log->reads.size(), 7u);
  EXPECT_TRUE(log->reads[1].had_out);
  EXPECT_EQ(w->data().data(), reinterpret_cast<const std::byte*>(dst.data()));
  // Operand rows 1, 3 and 5 start at 8, 24 and 40; columns 3 and 6 are added to each.
  EXPECT_THAT(dst, ElementsAre(11, 14, 27, 30, 43, 46));

  // A stepped empty read reads nothing.
  auto e = stepped->read_data(std::vector<IndexRange>{{1, 1}, {0, 3}}, ctx, nullptr);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(log->reads.size(), 7u);
}

TEST(SliceTest, ExtentsBeyondTwoToThe63) {
  // A broadcast constant of extent 2^64 - 1 sliced near its end.
  auto one = plain_array<std::uint8_t>({7}, {1});
  auto wide = ops::shape::Broadcast<storage::ArrayStorageAny>::make(one, std::vector<std::uint64_t>{UINT64_MAX});
  ASSERT_THAT(wide, IsOk());
  auto v = Slice::make(storage::ArrayStorageAny::make(std::move(*wide)),
                       std::vector<SliceItem>{{-3, std::nullopt, 1}});
  ASSERT_THAT(v, IsOk());
  // The start resolves to 2^64 - 1 - 3 = 2^64 - 4, beyond the signed range, and three elements
  // remain up to the end.
  EXPECT_THAT(v->shape(), ElementsAre(3));
  ReadContext ctx;
  auto r = v->read_data(full_region(v->shape()), ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->data()[0], std::byte{7});
}

}  // namespace
}  // namespace kol::testing
