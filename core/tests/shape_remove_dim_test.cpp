/*
 * Exercises a view that drops chosen size-1 dims and keeps the remaining ones in order. The list
 * of kept dims links the two numberings: it places view indices and regions into the operand's
 * dims and picks the spec entries that survive. Tests run from construction and its errors through
 * the spec and layout order to a conformance check against an independent index oracle. The last
 * test logs the operand's reads to show that data is either viewed in place or written straight
 * into the caller's buffer.
 */
#include "kol/ops/shape/remove_dim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::RemoveDim;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// The operand index of a view index: the view's entries on the kept dims, 0 elsewhere.
ElementOracle remove_dim_oracle(const RemoveDim& v) {
  const std::size_t n = v.operand().ndim();
  std::vector<std::uint8_t> kept(v.kept_dims().begin(), v.kept_dims().end());
  return iota_oracle(vec(v.operand().shape()), [n, kept](std::span<const std::uint64_t> i) {
    // Zero is the only valid index on a removed dim, since its size is 1.
    std::vector<std::uint64_t> j(n, 0);
    // For operand [1, 3, 1, 4] with kept dims [1, 3], view index (2, 1) becomes (0, 2, 0, 1), the
    // element with value 9.
    for (std::size_t k = 0; k < kept.size(); ++k) j[kept[k]] = i[k];
    return j;
  });
}

TEST(RemoveDimTest, ShapesAndKeptDims) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::size_t> dims;
    std::vector<std::uint64_t> out;
    std::vector<std::uint8_t> kept;
  };
  // The dims may come in any order, as in {2, 0}, and may be empty, which leaves the shape alone.
  // Only listed dims go: in {4, 1, 1, 5} dim 1 has size 1 as well but stays. Removing all dims
  // gives a 0-d view.
  const Case cases[] = {
      {{1, 3}, {0}, {3}, {1}},
      {{1, 2, 1}, {2, 0}, {2}, {1}},
      {{1, 1}, {0, 1}, {}, {}},
      {{2, 3}, {}, {2, 3}, {0, 1}},
      {{4, 1, 1, 5}, {2}, {4, 1, 5}, {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " dims " + ::testing::PrintToString(c.dims));
    auto v = RemoveDim::make(plain_iota(c.shape), c.dims);
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(vec(v->shape()), c.out);
    EXPECT_THAT(v->kept_dims(), ElementsAreArray(c.kept));
  }
}

TEST(RemoveDimTest, ConstructionErrorsReleaseTheOperand) {
  auto destroyed = std::make_shared<int>(0);
  // All operands share one counter, which goes up as each is destroyed; the check after the loop
  // expects one release per failed case.
  const auto operand = [&](DimDyn shape) { return storage::ArrayStorageAny::make(iota_i32(shape, destroyed)); };
  struct Case {
    DimDyn shape;
    std::vector<std::size_t> dims;
    const char* message;
  };
  // Entries are checked one at a time, from left to right, and the first bad one decides the
  // message. With {1, 1} and dims {1, 5}, entry 1 passes and 5 is then reported.
  const Case cases[] = {
      {{2, 3}, {2}, "dim 2 out of bounds for array of ndim 2 (dim indices must be in 0..2)"},
      {{1, 3}, {0, 0}, "duplicate dim 0"},
      // The size test of an entry comes before the next entry is seen.
      {{2, 3}, {0, 0}, "cannot remove dim 0 with size 2 (only size-1 dims can be removed)"},
      {{1, 0}, {0, 1}, "cannot remove dim 1 with size 0 (only size-1 dims can be removed)"},
      {{1, 1}, {1, 5}, "dim 5 out of bounds for array of ndim 2 (dim indices must be in 0..2)"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(RemoveDim::make(operand(c.shape), c.dims), IsError(ErrorKind::InvalidShapeOperation, c.message));
  }
  EXPECT_EQ(*destroyed, static_cast<int>(std::size(cases)));
}

TEST(RemoveDimTest, SpecDropsTheRemovedDims) {
  storage::ArrayParams p;
  ASSERT_THAT(p.set_block_shape(std::vector<std::uint32_t>{2, 1, 3}), IsOk());
  ASSERT_THAT(p.set_block_shape_fixed_dims(std::array<bool, 3>{true, false, true}), IsOk());
  ReadContext ctx;
  auto compact = array::Array(plain_iota({4, 1, 5})).compact_with(p, ctx);
  ASSERT_THAT(compact, IsOk());
  auto v = RemoveDim::make(compact->storage(), std::vector<std::size_t>{1});
  ASSERT_THAT(v, IsOk());
  const storage::ArraySpec s = v->spec();
  const storage::ArraySpec src = compact->storage().spec();
  // Expected values are read from the operand's own spec at kept dims 0 and 2, so the test pins
  // the selection and not the numbers compaction produced.
  EXPECT_THAT(s.block_shape(), ElementsAre(src.block_shape()[0], src.block_shape()[2]));
  DimBitmap both = DimBitmap::new_clear(2);
  both.set(0, true);
  // Operand dim 2 was fixed and is now view dim 1; the unfixed dim 1 is gone, so both remaining
  // bits are set.
  both.set(1, true);
  EXPECT_EQ(s.fixed_dims(), both);
  EXPECT_THAT(s.weights(), ElementsAre(src.weights()[0], src.weights()[2]));
  EXPECT_EQ(s.cost(), src.cost());
  EXPECT_EQ(s.flags(), 0);
  // Compares addresses: the view's spec refers to the same shared part as the operand's and does
  // not build its own.
  EXPECT_EQ(&s.shared(), &src.shared());
  EXPECT_EQ(v->info().name(), "RemoveDim");
  EXPECT_THAT(v->info().children(), ElementsAre(&v->operand()));
  // The view does not present itself as compact storage, even though its operand is.
  EXPECT_EQ(v->as_compact(), nullptr);

  // Over NumPy memory the "direct" flag stays.
  auto t = RemoveDim::make(plain_iota({1, 3}), std::vector<std::size_t>{0});
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->spec().flags(), storage::SPEC_FLAG_DIRECT);
}

TEST(RemoveDimTest, LayoutOrderIsRenumbered) {
  // A 2x1x3 array stored with dim 1 outermost, then 2, then 0: layout order [1, 2, 0].
  std::vector<std::int32_t> mem(6);
  struct Owner final : storage::PlainOwner {
    // The owner is created with new and handed over by adopt, so it deletes itself on release. It
    // does not own mem, which has to outlive the storage and is therefore declared first.
    void release() noexcept override { delete this; }
  };
  const std::vector<std::uint64_t> shape = {2, 1, 3};
  // Byte strides of a packed i32 array: dim 0 steps 4 bytes, dim 2 steps 2 * 4 = 8, and dim 1 gets
  // 3 * 8 = 24. The largest stride is the outermost dim.
  const std::vector<std::ptrdiff_t> strides = {4, 24, 8};
  auto p = storage::Plain::make(storage::PlainOwnerRef::adopt(new Owner), reinterpret_cast<const std::byte*>(mem.data()),
                                shape, strides, Dtype::new_scalar(ScalarKind::I32), {});
  ASSERT_THAT(p, IsOk());
  storage::ArrayStorageAny operand = storage::ArrayStorageAny::make(std::move(*p));
  ASSERT_THAT(operand.spec().layout_order(), ElementsAre(1, 2, 0));
  auto v = RemoveDim::make(operand, std::vector<std::size_t>{1});
  ASSERT_THAT(v, IsOk());
  // Dropping dim 1 from [1, 2, 0] leaves [2, 0]. Operand dim 2 is now view dim 1 and dim 0 keeps
  // its number, giving [1, 0]; without renumbering, the order would name a dim the view does not
  // have.
  EXPECT_THAT(v->spec().layout_order(), ElementsAre(1, 0));
}

TEST(RemoveDimTest, Conformance) {
  struct Case {
    const char* name;
    storage::ArrayStorageAny operand;
    std::vector<std::size_t> dims;
  };
  Case cases[] = {
      {"plain", plain_iota({1, 3, 1, 4}), {2, 0}},
      {"compact, small blocks", compact_iota({5, 1, 7}, {2, 1, 3}), {1}},
      {"to 0-d", compact_iota({1, 1}, {1, 1}), {0, 1}},
      {"empty dim", plain_iota({0, 1, 3}), {1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = RemoveDim::make(c.operand, c.dims);
    ASSERT_THAT(v, IsOk());
    // Range errors come from the operand and use its dim numbers, so the view is not expected to
    // check ranges itself.
    check_storage_conformance(*v, remove_dim_oracle(*v), {.destination_first = true, .own_range_check = false});
  }
}

TEST(RemoveDimTest, ReadsAreZeroCopyAndRangesAreTheOperands) {
  std::shared_ptr<CountingStorage::Log> log;
  auto plain = plain_iota({1, 3, 1, 4});
  auto v = RemoveDim::make(counted(plain, log), std::vector<std::size_t>{0, 2});  // [3, 4]
  ASSERT_THAT(v, IsOk());
  ReadContext ctx;
  const std::vector<IndexRange> region = {{1, 3}, {1, 4}};

  // Without destination: the operand's own view of the NumPy memory, its strides cut to the view.
  auto r = v->read_data(region, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  EXPECT_FALSE(log->reads[0].had_out);
  EXPECT_THAT(log->reads[0].region,
              ElementsAre(IndexRange{0, 1}, IndexRange{1, 3}, IndexRange{0, 1}, IndexRange{1, 4}));
  EXPECT_TRUE(r->is_read_only());
  // The view region starts at (1, 1), operand index (0, 1, 0, 1): one row of 4 elements plus 1, so
  // element 5, at byte 20.
  EXPECT_EQ(r->data().data(), static_cast<const storage::Plain&>(plain.storage()).data() + 4 * (4 + 1));
  EXPECT_THAT(r->strides(), ElementsAre(16, 4));

  // With one: the operand writes into the caller's memory, stride 0 on the removed dims.
  std::vector<std::int32_t> dst(2 * 3);
  storage::Strides st;
  // Row and element strides of a C-contiguous [2, 3] i32 buffer: 3 * 4 = 12 and 4.
  for (std::size_t s : {12, 4}) st.push_back(s);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  auto w = v->read_data(region, ctx, &out);
  ASSERT_THAT(w, IsOk());
  ASSERT_EQ(log->reads.size(), 2u);
  EXPECT_EQ(log->reads[1].out_data, reinterpret_cast<const std::byte*>(dst.data()));
  // A stride of 0 does no harm on a removed dim, because its range is 0..1 and the index never
  // advances.
  EXPECT_THAT(log->reads[1].out_strides, ElementsAre(0, 12, 0, 4));
  EXPECT_EQ(w->data().data(), reinterpret_cast<const std::byte*>(dst.data()));
  // The caller gets back a buffer with the view's two strides, not the four that went to the
  // operand.
  EXPECT_THAT(w->strides(), ElementsAre(12, 4));
  EXPECT_THAT(dst, ElementsAre(5, 6, 7, 9, 10, 11));

  // A range outside a kept dim fails in the operand's read, naming the operand's dim.
  const std::vector<IndexRange> bad = {{0, 3}, {0, 5}};
  EXPECT_THAT(v->read_data(bad, ctx, nullptr),
              IsError(ErrorKind::InvalidIndex, "Index range 0..5 out of bounds for shape dimension 3 with size 4"));
}

}  // namespace
}  // namespace kol::testing
