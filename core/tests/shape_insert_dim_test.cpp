/*
 * Checks a view that adds dims of extent 1 to an operand without moving its data. A gap is a
 * position among the operand's dims, from 0 to its ndim, and make turns the gaps into an output
 * shape and a map from operand dim to output dim. That map drives the rest: the spec fills neutral
 * values in at the new dims, and a read drops the new dims from the region, reads the operand, and
 * returns its strides with zeros put back. Counting and failing operands show which reads get
 * through and whose memory they use.
 */
#include "kol/ops/shape/insert_dim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::InsertDim;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// The operand index of an output index: the entries on the mapped dims.
ElementOracle insert_dim_oracle(const InsertDim& v) {
  // The map is copied so that the oracle does not depend on the view's lifetime. Index entries on
  // the inserted dims are dropped, which loses nothing as they can only be 0. With map {0, 3},
  // output index [1, 0, 0, 2] becomes operand index [1, 2].
  std::vector<std::uint8_t> map(v.dim_map().begin(), v.dim_map().end());
  return iota_oracle(vec(v.operand().shape()), [map](std::span<const std::uint64_t> i) {
    std::vector<std::uint64_t> j;
    for (std::uint8_t o : map) j.push_back(i[o]);
    return j;
  });
}

TEST(InsertDimTest, ShapesAndDimMaps) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::size_t> gaps;
    std::vector<std::uint64_t> out;
    std::vector<std::uint8_t> dim_map;
  };
  // Gaps refer to the operand's dims, not to the growing output, so their order does not matter
  // and a repeated gap adds several dims at one place. For shape [2, 3], gaps {2, 0} put one dim
  // after the end and one in front: [1, 2, 3, 1], with the operand dims now at 1 and 2.
  const Case cases[] = {
      {{3}, {0, 0}, {1, 1, 3}, {2}},
      {{3}, {1}, {3, 1}, {0}},
      {{2, 3}, {2, 0}, {1, 2, 3, 1}, {1, 2}},
      {{2, 3}, {1, 1}, {2, 1, 1, 3}, {0, 3}},
      {{2, 3}, {}, {2, 3}, {0, 1}},
      {{}, {0, 0}, {1, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " gaps " + ::testing::PrintToString(c.gaps));
    auto v = InsertDim::make(plain_iota(c.shape), c.gaps);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(vec(v->shape()), c.out);
    EXPECT_THAT(v->dim_map(), ElementsAreArray(c.dim_map));
  }
}

TEST(InsertDimTest, ConstructionErrorsReleaseTheOperand) {
  auto destroyed = std::make_shared<int>(0);
  const auto operand = [&](DimDyn shape) { return storage::ArrayStorageAny::make(iota_i32(shape, destroyed)); };
  // For one dim, gap 0 is before it and gap 1 after it, so 2 is the first position out of range.
  EXPECT_THAT(InsertDim::make(operand({3}), 2), IsError(ErrorKind::InvalidShapeOperation,
                                                        "dim 2 out of bounds for array of ndim 1 (gap indices must "
                                                        "be in 0..=1)"));
  // The count is tested before any position.
  const std::vector<std::size_t> seven = {0, 1, 2, 9, 0, 0, 0};
  // Two dims plus seven gaps make 9, over the limit of 8. The list also holds the invalid position
  // 9, and the error shows which test comes first.
  EXPECT_THAT(InsertDim::make(operand({2, 3}), seven),
              IsError(ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"));
  // Both failed calls took their operand and must have destroyed it.
  EXPECT_EQ(*destroyed, 2);
}

TEST(InsertDimTest, SpecInsertsNeutralDims) {
  storage::ArrayParams p;
  ASSERT_THAT(p.set_block_shape(std::vector<std::uint32_t>{2, 2}), IsOk());
  // Only operand dim 1 is marked fixed, so the bitmap checked below shows whether the bit moves
  // with its dim to output dim 2.
  ASSERT_THAT(p.set_block_shape_fixed_dims(std::array<bool, 2>{false, true}), IsOk());
  ReadContext ctx;
  auto compact = array::Array(plain_iota({2, 3})).compact_with(p, ctx);
  ASSERT_THAT(compact, IsOk());
  auto v = InsertDim::make(compact->storage(), 1);
  ASSERT_THAT(v, IsOk());
  const storage::ArraySpec s = v->spec();
  const storage::ArraySpec src = compact->storage().spec();
  // The new dim gets block extent 1 and, below, a clear fixed bit and weight 0, so it adds nothing
  // to block size or scaling. The operand's own values move to output dims 0 and 2.
  EXPECT_THAT(s.block_shape(), ElementsAre(src.block_shape()[0], 1, src.block_shape()[1]));
  EXPECT_EQ(s.fixed_dims(), [] {
    DimBitmap b = DimBitmap::new_clear(3);
    b.set(2, true);
    return b;
  }());
  EXPECT_THAT(s.weights(), ElementsAre(src.weights()[0], 0, src.weights()[1]));
  EXPECT_EQ(s.cost(), src.cost());
  EXPECT_EQ(s.flags(), 0);  // "compressed" is not passed on
  // `s` and `src` are separate copies, so equal addresses mean that both refer to one shared part.
  EXPECT_EQ(&s.shared(), &src.shared());

  auto plain = plain_array<std::int32_t>({0, 1, 2, 3, 4, 5}, {2, 3});
  auto t = InsertDim::make(plain, 1);
  ASSERT_THAT(t, IsOk());
  EXPECT_THAT(t->spec().layout_order(), ElementsAre(0, 1, 2));
  // In contrast to the compressed operand above, a plain one keeps its direct flag through the
  // view, because its memory can still be addressed by strides.
  EXPECT_EQ(t->spec().flags(), storage::SPEC_FLAG_DIRECT);
  EXPECT_EQ(t->info().name(), "InsertDim");
  EXPECT_THAT(t->info().children(), ElementsAre(&t->operand()));
  EXPECT_EQ(t->as_compact(), nullptr);
}

TEST(InsertDimTest, LayoutOrderOfATransposedOperand) {
  auto v = InsertDim::make(plain_column_major_2x3(), 1);
  ASSERT_THAT(v, IsOk());
  // The operand prefers [1, 0]. Its dims are now 0 and 2, so that order reads [2, 0], and the new
  // dim 1 goes ahead of both.
  EXPECT_THAT(v->spec().layout_order(), ElementsAre(1, 2, 0));
  EXPECT_THAT(v->spec().scale_order(), ElementsAre(1, 2, 0));
}

TEST(InsertDimTest, Conformance) {
  struct Case {
    const char* name;
    storage::ArrayStorageAny operand;
    std::vector<std::size_t> gaps;
  };
  // Gaps {0, 2, 2} turn [3, 4] into [1, 3, 4, 1, 1]. The 0-d operand has an empty dim map, so its
  // single element is read through inserted dims alone.
  Case cases[] = {
      {"plain", plain_iota({3, 4}), {0, 2, 2}},
      {"compact, small blocks", compact_iota({5, 7}, {2, 3}), {1}},
      {"compact, dims at both ends", compact_iota({4, 3, 5}, {3, 2, 2}), {3, 0}},
      {"0-d", plain_iota({}), {0}},
      {"empty dim", plain_iota({0, 3}), {1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = InsertDim::make(c.operand, c.gaps);
    ASSERT_THAT(v, IsOk());
    check_storage_conformance(*v, insert_dim_oracle(*v), {.destination_first = true});
  }
}

TEST(InsertDimTest, ReadsAreZeroCopy) {
  std::shared_ptr<CountingStorage::Log> log;
  auto plain = plain_iota({3, 4});
  auto v = InsertDim::make(counted(plain, log), std::vector<std::size_t>{0, 1});  // [1, 3, 1, 4]
  ASSERT_THAT(v, IsOk());
  ReadContext ctx;
  // Dims 0 and 2 are the inserted ones. Without them the operand is asked for rows 1 to 2 and
  // columns 1 to 3.
  const std::vector<IndexRange> region = {{0, 1}, {1, 3}, {0, 1}, {1, 4}};

  // Without destination: the operand's own view of the NumPy memory, stride 0 on the new dims.
  auto r = v->read_data(region, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  EXPECT_FALSE(log->reads[0].had_out);
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{1, 3}, IndexRange{1, 4}));
  EXPECT_TRUE(r->is_read_only());
  EXPECT_EQ(r->data().data(), log->reads[0].result_data);
  // The first element is row 1, column 1 of rows of four i32, so it lies 4 * (4 + 1) = 20 bytes
  // into the operand's memory. A copied result would have another address.
  EXPECT_EQ(r->data().data(), static_cast<const storage::Plain&>(plain.storage()).data() + 4 * (4 + 1));
  EXPECT_THAT(r->strides(), ElementsAre(0, 16, 0, 4));

  // With one: the operand is handed the caller's memory, seen without the new dims.
  std::vector<std::int32_t> dst(2 * 3);
  storage::Strides st;
  // Rows of the packed 2 by 3 destination are 3 * 4 = 12 bytes apart. The operand must receive
  // just {12, 4}, since it knows nothing of the dims with stride 0.
  for (std::size_t s : {0, 12, 0, 4}) st.push_back(s);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  auto w = v->read_data(region, ctx, &out);
  ASSERT_THAT(w, IsOk());
  ASSERT_EQ(log->reads.size(), 2u);
  EXPECT_TRUE(log->reads[1].had_out);
  EXPECT_EQ(log->reads[1].out_data, reinterpret_cast<const std::byte*>(dst.data()));
  EXPECT_THAT(log->reads[1].out_strides, ElementsAre(12, 4));
  EXPECT_EQ(w->data().data(), reinterpret_cast<const std::byte*>(dst.data()));
  EXPECT_THAT(dst, ElementsAre(5, 6, 7, 9, 10, 11));
}

TEST(InsertDimTest, EmptyRegionReadsNothing) {
  auto log = std::make_shared<SpecStorage::Log>();
  log->fail_at = 1;  // the operand would fail its first read
  SpecStorage failing(iota_i32({3, 4}), storage::BlockShape::from(std::vector<std::uint32_t>{3, 4}), {1, 1}, log);
  auto v = InsertDim::make(storage::ArrayStorageAny::make(std::move(failing)), 1);
  ASSERT_THAT(v, IsOk());
  ReadContext ctx;
  // The last range is empty, so the region holds no element although the other two are not empty.
  const std::vector<IndexRange> region = {{0, 3}, {0, 1}, {2, 2}};
  auto r = v->read_data(region, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  // An empty result still carries one stride per view dim, so callers can treat it like any other.
  EXPECT_THAT(r->strides(), ::testing::SizeIs(3));
  EXPECT_TRUE(log->reads.empty());
  // The first read to reach the operand does fail, and the view passes its error on. This shows
  // that the failure was still pending and that the empty region really skipped the operand.
  EXPECT_THAT(v->read_data(full_region(v->shape()), ctx, nullptr), IsError(ErrorKind::Io, "IO error: gone"));
}

}  // namespace
}  // namespace kol::testing
