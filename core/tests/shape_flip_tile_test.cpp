// Flip, Tile and Repeat: construction checks, specs, every read case against an index oracle, and
// which operand reads each case issues.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kol/ops/shape/flip.h"
#include "kol/ops/shape/tile.h"
#include "kol/storage/region.h"
#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::Flip;
using ops::shape::Repeat;
using ops::shape::Tile;
using ::testing::ElementsAre;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// The null destination leaves the memory of the result to the storage, so elements are found
// through the strides it returns, which may be negative or zero for a view. Values come back in
// row-major order of the region. A failed read is recorded as a test failure and gives an empty
// vector, so the comparison in the caller fails too instead of dereferencing an error.
std::vector<std::int32_t> read_i32(const storage::ArrayStorage& s, std::vector<IndexRange> region) {
  ReadContext ctx;
  auto r = s.read_data(region, ctx, nullptr);
  EXPECT_THAT(r, IsOk());
  if (!r) return {};
  std::vector<std::int32_t> v;
  const storage::Extents ext = storage::region_extents(region);
  conformance_detail::for_each_index(ext.span(), [&](std::span<const std::uint64_t> i) {
    v.push_back(load_i32(r->data(), conformance_detail::offset_of(i, r->strides())));
  });
  return v;
}

// An operand index per view index: dim `dim` mapped by `f`, the others unchanged.
ElementOracle along_dim(const storage::ArrayStorageAny& operand, std::size_t dim,
                        std::function<std::uint64_t(std::uint64_t)> f) {
  // The lambda keeps copies of `dim` and `f` because the oracle is called after this function has
  // returned. For Tile of extent 3, view index 4 becomes operand index 4 % 3 = 1.
  return iota_oracle(vec(operand.shape()), [dim, f](std::span<const std::uint64_t> i) {
    std::vector<std::uint64_t> j(i.begin(), i.end());
    j[dim] = f(j[dim]);
    return j;
  });
}

TEST(FlipTest, ValuesAndErrors) {
  auto a = plain_iota({2, 3});
  // `both` lists the dims out of order on purpose: the result must depend on which dims are named,
  // not on their order.
  const std::vector<std::size_t> d0 = {0}, d1 = {1}, both = {1, 0};
  EXPECT_THAT(read_i32(*Flip::make(a, d0), full_region(a.shape())), ElementsAre(3, 4, 5, 0, 1, 2));
  EXPECT_THAT(read_i32(*Flip::make(a, d1), full_region(a.shape())), ElementsAre(2, 1, 0, 5, 4, 3));
  EXPECT_THAT(read_i32(*Flip::make(a, both), full_region(a.shape())), ElementsAre(5, 4, 3, 2, 1, 0));
  // [1, 3) of the reversed [0, 1, 2, 3] reads operand [1, 3).
  std::shared_ptr<CountingStorage::Log> log;
  auto f = Flip::make(counted(plain_iota({4}), log), d0);
  EXPECT_THAT(read_i32(*f, {{1, 3}}), ElementsAre(2, 1));
  // View index i reads operand index 3 - i, so view [1, 3) needs operand elements 2 and 1. The
  // operand is asked for the ascending range [1, 3), and the reversal happens in how the result is
  // presented.
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{1, 3}));

  EXPECT_THAT(Flip::make(a, std::vector<std::size_t>{2}),
              IsError(ErrorKind::InvalidShapeOperation, "flip dim 2 is out of bounds for array with ndim 2"));
  // A repeated dim is an error and does not cancel out as a double reversal.
  EXPECT_THAT(Flip::make(a, std::vector<std::size_t>{0, 1, 0}),
              IsError(ErrorKind::InvalidShapeOperation, "duplicate dim 0 in flip"));
  EXPECT_EQ(f->spec().flags(), 0);
  // Equal addresses show that the view hands on the operand's dynamic spec object and does not
  // build one of its own.
  EXPECT_EQ(&f->spec().dynamic(), &f->operand().spec().dynamic());
  EXPECT_EQ(f->info().name(), "Flip");
}

TEST(FlipTest, Conformance) {
  struct Case {
    const char* name;
    storage::ArrayStorageAny operand;
    std::vector<std::size_t> dims;
  };
  // In both compressed cases no extent is a multiple of its block (5 by 2, 4 by 3, 6 by 4, 7 by
  // 3), so the short last block of a flipped dim comes first in the view. The empty dim checks
  // that extent - 1 is not computed where it would wrap.
  Case cases[] = {
      {"plain, inner dim", plain_iota({4, 5}), {1}},
      {"compact, outer dims", compact_iota({5, 4, 6}, {2, 3, 4}), {0, 1}},
      {"compact, every dim", compact_iota({7, 6}, {3, 4}), {1, 0}},
      {"empty dim", plain_iota({0, 3}), {0, 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Flip::make(c.operand, c.dims);
    ASSERT_THAT(v, IsOk());
    const std::vector<std::uint64_t> shape = vec(v->shape());
    const DimBitmap flipped = v->flipped();
    // Only flipped dims are mirrored: with extent 5, view index 1 reads operand index 5 - 1 - 1 =
    // 3. The subtraction cannot wrap, since an index exists only where the extent is at least 1.
    // The dims come from the view's own bitmap; the literal values in the test above tie that
    // bitmap to the dims passed in.
    check_storage_conformance(*v, iota_oracle(shape, [shape, flipped](std::span<const std::uint64_t> i) {
                                std::vector<std::uint64_t> j(i.begin(), i.end());
                                for (std::size_t d = 0; d < j.size(); ++d) {
                                  if (flipped.get(d)) j[d] = shape[d] - 1 - j[d];
                                }
                                return j;
                              }));
  }
}

TEST(TileRepeatTest, ConstructionErrors) {
  // Counts operand destructions, so that the test can tell whether a failed make releases the
  // operand it was given.
  auto destroyed = std::make_shared<int>(0);
  const auto operand = [&](DimDyn shape) { return storage::ArrayStorageAny::make(iota_i32(shape, destroyed)); };
  const DimDyn eight = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_THAT(Tile::make(operand(eight), 2, 0),
              IsError(ErrorKind::InvalidShapeOperation,
                      "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"));
  EXPECT_THAT(Repeat::make(operand(eight), 2, 0),
              IsError(ErrorKind::InvalidShapeOperation,
                      "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"));
  EXPECT_THAT(Tile::make(operand({2, 3}), 2, 2),
              IsError(ErrorKind::InvalidShapeOperation, "tile dim 2 is out of bounds for array with ndim 2"));
  EXPECT_THAT(Repeat::make(operand({2, 3}), 2, 2),
              IsError(ErrorKind::InvalidShapeOperation, "repeat dim 2 is out of bounds for array with ndim 2"));
  // 3 * 2^63 does not fit 64 bits, so the error comes from the extent of the tiled dim itself.
  EXPECT_THAT(Tile::make(operand({2, 3}), std::uint64_t{1} << 63, 1),
              IsError(ErrorKind::InvalidShapeOperation,
                      "tile overflow: shape[1] (3) * repeats (9223372036854775808) exceeds u64"));
  EXPECT_THAT(Repeat::make(operand({2, 3}), std::uint64_t{1} << 63, 1),
              IsError(ErrorKind::InvalidShapeOperation,
                      "repeat overflow: shape[1] (3) * repeats (9223372036854775808) exceeds u64"));
  // Here 3 * 2^62 = 13835058055282163712 still fits 64 bits, so the extent passes. The failure
  // comes one step later, when it is multiplied by the other extent 2 and the item size 4.
  EXPECT_THAT(Tile::make(operand({2, 3}), std::uint64_t{1} << 62, 1),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 4: [2, 13835058055282163712]"));
  // One destruction for each of the seven failed calls above. The successful call comes after this
  // check so that its operand does not enter the count.
  EXPECT_EQ(*destroyed, 7);
  // Seven dims is the largest accepted rank, because a read needs room for one more. Dim 6 is also
  // the last valid dim.
  EXPECT_THAT(Tile::make(operand({1, 1, 1, 1, 1, 1, 1}), 3, 6), IsOk());
}

TEST(TileRepeatTest, Specs) {
  auto c = compact_iota({10, 6}, {4, 3});
  auto t = Tile::make(c, 3, 0);
  ASSERT_THAT(t, IsOk());
  EXPECT_THAT(t->spec().block_shape(), ElementsAre(4, 3));
  // Tiling puts the scale weight of the tiled dim at kScaleWeightOne and leaves the other dim's
  // weight as it was. The block shape stays that of the operand, since a period is copied whole
  // and no block grows.
  EXPECT_THAT(t->spec().weights(), ElementsAre(storage::kScaleWeightOne, c.spec().weights()[1]));
  EXPECT_FALSE(t->spec().fixed_dims().get(0));
  // With 0 repeats the tiled dim is empty and its block extent drops from 3 to 1.
  EXPECT_THAT(Tile::make(c, 0, 1)->spec().block_shape(), ElementsAre(4, 1));
  auto r = Repeat::make(c, 3, 0);
  ASSERT_THAT(r, IsOk());
  // Each operand element becomes 3 view elements, so a block of 4 rows covers 4 * 3 = 12 view
  // rows. The weights stay the operand's, unlike in Tile.
  EXPECT_THAT(r->spec().block_shape(), ElementsAre(12, 3));
  EXPECT_THAT(r->spec().weights(), ElementsAre(c.spec().weights()[0], c.spec().weights()[1]));
  // The plain product would be 4 * 0 = 0, but a block extent is kept at 1 or more. In the next
  // check the product would be 1 * 5 = 5, yet the dim is empty, so it is 1 again.
  EXPECT_THAT(Repeat::make(c, 0, 0)->spec().block_shape(), ElementsAre(1, 3));
  EXPECT_THAT(Repeat::make(compact_iota({0, 6}, {1, 3}), 5, 0)->spec().block_shape(), ElementsAre(1, 3));
  EXPECT_EQ(t->info().name(), "Tile");
  EXPECT_EQ(r->info().name(), "Repeat");
}

// Each read case of Tile: the operand reads it issues and the values.
TEST(TileRepeatTest, TileReadCases) {
  // `reads` lists the expected operand reads in order, each with one range because the operand is
  // 1-d. `forwarded` marks ranges that lie within a single period, which one operand read can
  // answer directly.
  struct Case {
    IndexRange range;
    std::vector<std::vector<IndexRange>> reads;
    bool forwarded;
  };
  // n = 3, repeats = 4.
  const Case cases[] = {
      {{3, 5}, {{{0, 2}}}, true},                    // inside one period
      {{3, 6}, {{{0, 3}}}, true},                    // exactly one period from a boundary
      {{2, 5}, {{{2, 3}}, {{0, 2}}}, false},         // wraps once
      {{1, 4}, {{{1, 3}}, {{0, 1}}}, false},         // one period, mid-period
      {{2, 10}, {{{0, 3}}}, false},                  // head, two periods, tail
      {{0, 4}, {{{0, 3}}}, false},                   // n + 1 from 0: no periods copy
      {{0, 6}, {{{0, 3}}}, false},                   // 2n from 0: no tail
      {{0, 12}, {{{0, 3}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.range.begin) + ".." + ::testing::PrintToString(c.range.end));
    // A new log and view for each case keep the count to the reads of this one range. It would
    // also include any read issued by make, so construction must issue none.
    std::shared_ptr<CountingStorage::Log> log;
    auto t = Tile::make(counted(plain_iota({3}), log), 4, 0);
    std::vector<std::int32_t> want;
    for (std::uint64_t i = c.range.begin; i < c.range.end; ++i) want.push_back(static_cast<std::int32_t>(i % 3));
    EXPECT_EQ(read_i32(*t, {c.range}), want);
    ASSERT_EQ(log->reads.size(), c.reads.size());
    for (std::size_t k = 0; k < c.reads.size(); ++k) {
      EXPECT_EQ(log->reads[k].region, c.reads[k]);
      // read_i32 passes no destination, so a forwarded read has none either. A range that wraps
      // once needs two operand reads placed side by side, and both are given memory to write to.
      // Ranges that need a whole period read it once without a destination, and the repetitions
      // are copied from that result.
      EXPECT_EQ(log->reads[k].had_out, !c.forwarded && c.reads.size() == 2);
    }
  }
}

TEST(TileRepeatTest, RepeatReadCases) {
  struct Case {
    std::uint64_t repeats;
    IndexRange range;
    IndexRange read;
  };
  // The operand range is [begin / repeats, end / repeats rounded up). For repeats 3 and view [2,
  // 4) that is [0, 2): element 0 supplies one value as the head, element 1 one value as the tail,
  // and no element is repeated in full.
  const Case cases[] = {
      {2, {1, 6}, {0, 3}},  // head and middle
      {3, {2, 4}, {0, 2}},  // head and tail, empty middle
      {4, {5, 7}, {1, 2}},  // inside one element's repetitions
      {2, {2, 6}, {1, 3}},  // element boundaries: middle alone
      {3, {1, 8}, {0, 3}},  // head, middle, tail
      {1, {0, 3}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.repeats) + ": " + ::testing::PrintToString(c.range.begin) + ".." +
                 ::testing::PrintToString(c.range.end));
    std::shared_ptr<CountingStorage::Log> log;
    auto r = Repeat::make(counted(plain_iota({3}), log), c.repeats, 0);
    std::vector<std::int32_t> want;
    for (std::uint64_t i = c.range.begin; i < c.range.end; ++i) want.push_back(static_cast<std::int32_t>(i / c.repeats));
    EXPECT_EQ(read_i32(*r, {c.range}), want);
    // However the range splits into head, middle and tail, the operand is read once, so an element
    // shared by two parts is not fetched twice.
    ASSERT_EQ(log->reads.size(), 1u);
    EXPECT_THAT(log->reads[0].region, ElementsAre(c.read));
  }
}

TEST(TileRepeatTest, Conformance) {
  struct Case {
    const char* name;
    storage::ArrayStorageAny operand;
    std::uint64_t repeats;
    std::size_t dim;
  };
  // Every case runs through both Tile and Repeat. The last two give an empty view for different
  // reasons: no repeats, or nothing to repeat.
  Case cases[] = {
      {"plain, inner dim", plain_iota({3, 4}), 3, 1},
      {"compact, outer dim", compact_iota({5, 4}, {2, 3}), 4, 0},
      {"compact, middle dim", compact_iota({3, 2, 5}, {2, 1, 2}), 5, 1},
      {"repeats 0", plain_iota({3, 4}), 0, 0},
      {"empty operand dim", plain_iota({2, 0}), 3, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.operand.shape()[c.dim];
    const std::uint64_t reps = c.repeats;
    auto t = Tile::make(c.operand, c.repeats, c.dim);
    ASSERT_THAT(t, IsOk());
    // `n` is 0 for the empty operand dim, but the view then has no index, so i % n is not
    // evaluated. The same holds for i / reps below when there are no repeats.
    check_storage_conformance(*t, along_dim(c.operand, c.dim, [n](std::uint64_t i) { return i % n; }));
    auto r = Repeat::make(c.operand, c.repeats, c.dim);
    ASSERT_THAT(r, IsOk());
    check_storage_conformance(*r, along_dim(c.operand, c.dim, [reps](std::uint64_t i) { return i / reps; }));
  }
}

}  // namespace
}  // namespace kol::testing
