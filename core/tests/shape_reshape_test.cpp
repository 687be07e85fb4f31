#include "kol/ops/shape/reshape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::Reshape;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

Reshape reshaped(storage::ArrayStorageAny operand, std::vector<std::uint64_t> shape) {
  auto v = Reshape::make(std::move(operand), shape);
  EXPECT_THAT(v, IsOk());
  return std::move(*v);
}

// A view index is the operand element of the same row-major position.
ElementOracle reshape_oracle(const Reshape& v) {
  const std::vector<std::uint64_t> ne = vec(v.shape());
  const std::vector<std::uint64_t> oe = vec(v.operand().shape());
  return iota_oracle(oe, [ne, oe](std::span<const std::uint64_t> i) {
    std::uint64_t lin = 0;
    for (std::size_t d = 0; d < ne.size(); ++d) lin = lin * ne[d] + i[d];
    std::vector<std::uint64_t> j(oe.size());
    for (std::size_t d = oe.size(); d-- > 0;) {
      j[d] = lin % oe[d];
      lin /= oe[d];
    }
    return j;
  });
}

TEST(ReshapeTest, ConstructionErrorsReleaseTheOperand) {
  auto destroyed = std::make_shared<int>(0);
  const auto operand = [&](DimDyn shape) { return storage::ArrayStorageAny::make(iota_i32(shape, destroyed)); };
  struct Case {
    DimDyn from;
    std::vector<std::uint64_t> to;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{2, 3}, {4}, ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [2, 3] into shape [4]"},
      {{}, {2}, ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [] into shape [2]"},
      {{2, 3}, {}, ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [2, 3] into shape []"},
      // The product overflows instead of wrapping to the operand's count of 1.
      {{1}, {4294967296, 4294967296}, ErrorKind::InvalidShapeOperation,
       "cannot reshape array of shape [1] into shape [4294967296, 4294967296]"},
      {{0}, {4294967296, 4294967296, 0}, ErrorKind::InvalidShapeOperation,
       "cannot reshape array of shape [0] into shape [4294967296, 4294967296, 0]"},
      {{1}, std::vector<std::uint64_t>(9, 1), ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Reshape::make(operand(c.from), c.to), IsError(c.kind, c.message));
  }
  EXPECT_EQ(*destroyed, static_cast<int>(std::size(cases)));
}

TEST(ReshapeTest, SpecFollowsTheMatchingStrides) {
  storage::ArrayParams p;
  ASSERT_THAT(p.set_block_shape(std::vector<std::uint32_t>{2, 2, 3}), IsOk());
  ASSERT_THAT(p.set_block_shape_fixed_dims(std::array<bool, 3>{false, true, true}), IsOk());
  ReadContext ctx;
  auto compact = array::Array(plain_iota({2, 3, 4})).compact_with(p, ctx);
  ASSERT_THAT(compact, IsOk());
  const storage::ArraySpec src = compact->storage().spec();

  // [2, 3, 4] -> [6, 4]: new dims 0 and 1 match operand dims 1 and 2 (strides 4 and 1). New dim 0
  // merges operand dims 0 and 1 whole: its block is block[0] rows of 3, whole operand blocks.
  Reshape v = reshaped(compact->storage(), {6, 4});
  const storage::ArraySpec s = v.spec();
  ASSERT_THAT(src.block_shape(), ElementsAre(2, 2, 3));
  EXPECT_THAT(s.block_shape(), ElementsAre(2 * 3, 3));
  DimBitmap last = DimBitmap::new_clear(2);
  last.set(1, true);  // dim 1 keeps extent 4; dim 0 is 6, not 3
  EXPECT_EQ(s.fixed_dims(), last);
  EXPECT_THAT(s.weights(), ElementsAre(src.weights()[1], src.weights()[2]));
  EXPECT_THAT(s.layout_order(), ElementsAre(0, 1));
  EXPECT_EQ(s.cost(), src.cost());
  EXPECT_EQ(s.flags(), 0);
  EXPECT_EQ(v.info().name(), "Reshape");
  EXPECT_THAT(v.info().children(), ElementsAre(&v.operand()));

  // [2, 3, 4] -> [4, 6]: no stride matches dim 0 (24 / 4 = 6 is no operand stride), so nothing does.
  Reshape u = reshaped(compact->storage(), {4, 6});
  EXPECT_THAT(u.spec().block_shape(), ElementsAre(1, 1));
  EXPECT_THAT(u.spec().weights(), ElementsAre(0, 0));
  EXPECT_FALSE(u.spec().fixed_dims().any());

  // A dim matched twice keeps the operand's block extent, clipped to each new extent.
  auto line = compact_iota({24}, {16});
  ASSERT_THAT(line.spec().block_shape(), ElementsAre(16));
  EXPECT_THAT(reshaped(line, {24, 1}).spec().block_shape(), ElementsAre(16, 1));
  // Flattening: whole rows of blocks.
  auto rows = compact_iota({6, 5}, {4, 2});
  ASSERT_THAT(rows.spec().block_shape(), ElementsAre(4, 2));
  EXPECT_THAT(reshaped(rows, {30}).spec().block_shape(), ElementsAre(4 * 5));
}

TEST(ReshapeTest, LayoutOrderIsKeptOnlyForAOneToOneMatch) {
  // A column-major 2x3 operand: layout order [1, 0].
  const auto fortran = [](std::vector<std::uint64_t> shape) {
    std::vector<std::int32_t> mem(6);
    struct Owner final : storage::PlainOwner {
      void release() noexcept override { delete this; }
    };
    std::vector<std::ptrdiff_t> strides(shape.size(), 4);
    for (std::size_t d = 1; d < shape.size(); ++d) strides[d] = strides[d - 1] * static_cast<std::ptrdiff_t>(shape[d - 1]);
    auto p = storage::Plain::make(storage::PlainOwnerRef::adopt(new Owner), reinterpret_cast<const std::byte*>(mem.data()),
                                  shape, strides, Dtype::new_scalar(ScalarKind::I32), {});
    EXPECT_THAT(p, IsOk());
    return storage::ArrayStorageAny::make(std::move(*p));
  };
  ASSERT_THAT(fortran({2, 3}).spec().layout_order(), ElementsAre(1, 0));
  EXPECT_THAT(reshaped(fortran({2, 3}), {3, 2}).spec().layout_order(), ElementsAre(0, 1));
  EXPECT_THAT(reshaped(fortran({2, 3}), {2, 3}).spec().layout_order(), ElementsAre(1, 0));
  EXPECT_THAT(reshaped(fortran({2, 3}), {6}).spec().layout_order(), ElementsAre(0));
  // Two new dims matched to operand dim 0 (strides 3 and 3): the identity order.
  EXPECT_THAT(reshaped(fortran({2, 1, 3}), {2, 1, 3}).spec().layout_order(), ElementsAre(0, 1, 2));
  EXPECT_THAT(reshaped(plain_iota({2, 0, 3}), {5, 0, 3}).spec().block_shape(), ::testing::Each(::testing::Ge(1u)));
}

TEST(ReshapeTest, Conformance) {
  struct Case {
    std::vector<std::uint64_t> from;
    std::vector<std::uint32_t> block;  // empty: plain memory
    std::vector<std::uint64_t> to;
  };
  const Case cases[] = {
      {{2, 3}, {}, {6}},
      {{6, 5}, {4, 2}, {30}},
      {{6, 5}, {4, 2}, {5, 6}},
      {{2, 3, 4}, {1, 2, 3}, {6, 4}},
      {{2, 3, 4}, {1, 2, 3}, {2, 12}},
      {{2, 3, 4}, {2, 2, 2}, {4, 3, 2}},
      {{3, 4}, {2, 3}, {3, 1, 4}},
      {{3, 1, 4}, {2, 1, 3}, {3, 4}},
      {{12}, {5}, {2, 1, 3, 2}},
      {{4, 1, 6}, {3, 1, 4}, {1, 2, 2, 1, 3, 2, 1}},
      {{1, 1}, {1, 1}, {}},
      {{}, {}, {1, 1}},
      {{0, 3}, {}, {5, 0, 2}},
      {{7, 9}, {3, 4}, {7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.from) + " -> " + ::testing::PrintToString(c.to));
    auto operand = c.block.empty() ? plain_iota(c.from) : compact_iota(c.from, c.block);
    Reshape v = reshaped(operand, c.to);
    check_storage_conformance(v, reshape_oracle(v));
  }
}

// The operand boxes a read of `region` makes, each with the byte offset into the destination
// (C-contiguous i32) that it was handed.
struct Pieces {
  std::vector<std::vector<IndexRange>> boxes;
  std::vector<std::ptrdiff_t> offsets;
};

Pieces read_pieces(std::vector<std::uint64_t> from, std::vector<std::uint64_t> to, std::vector<IndexRange> region) {
  std::shared_ptr<CountingStorage::Log> log;
  Reshape v = reshaped(counted(compact_iota(from, std::vector<std::uint32_t>(from.size(), 2)), log), to);
  std::size_t n = 1;
  storage::Strides st;
  st.resize(region.size(), 4);
  for (std::size_t d = region.size(); d-- > 0;) {
    if (d + 1 < region.size()) st[d] = st[d + 1] * region[d + 1].len();
    n *= region[d].len();
  }
  std::vector<std::int32_t> dst(n, -1);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  ReadContext ctx;
  auto r = v.read_data(region, ctx, &out);
  EXPECT_THAT(r, IsOk());
  Pieces p;
  for (const CountingStorage::Read& read : log->reads) {
    EXPECT_TRUE(read.had_out);
    p.boxes.push_back(read.region);
    p.offsets.push_back(read.out_data - reinterpret_cast<const std::byte*>(dst.data()));
  }
  return p;
}

TEST(ReshapeTest, ReadsWholeRowsAsOneBox) {
  using R = IndexRange;
  // Whole rows in the middle, partial rows at both ends.
  Pieces a = read_pieces({6, 5}, {30}, {{7, 28}});
  EXPECT_THAT(a.boxes, ElementsAre(ElementsAre(R{1, 2}, R{2, 5}), ElementsAre(R{2, 5}, R{0, 5}),
                                   ElementsAre(R{5, 6}, R{0, 3})));
  EXPECT_THAT(a.offsets, ElementsAre(0, 12, 72));
  // A range of whole rows is one read; so is the full region, and any reshape to the same shape.
  EXPECT_EQ(read_pieces({6, 5}, {30}, {{5, 25}}).boxes.size(), 1u);
  EXPECT_EQ(read_pieces({2, 3, 4}, {6, 4}, {{0, 6}, {1, 3}}).boxes.size(), 1u);
  EXPECT_EQ(read_pieces({7, 9}, {7, 9}, {{1, 6}, {2, 5}}).boxes.size(), 1u);
  EXPECT_EQ(read_pieces({3, 4}, {3, 1, 4}, {{0, 3}, {0, 1}, {0, 4}}).boxes.size(), 1u);
  // Split into rows of another length: one box per output row that is not whole.
  Pieces b = read_pieces({6}, {2, 3}, {{0, 2}, {1, 2}});
  EXPECT_THAT(b.boxes, ElementsAre(ElementsAre(R{1, 2}), ElementsAre(R{4, 5})));
  EXPECT_THAT(b.offsets, ElementsAre(0, 4));
  // [2, 3] -> [6] over [1, 5): elements (0, 1), (0, 2) as one box, then (1, 0), (1, 1).
  Pieces c = read_pieces({2, 3}, {6}, {{1, 5}});
  EXPECT_THAT(c.boxes, ElementsAre(ElementsAre(R{0, 1}, R{1, 3}), ElementsAre(R{1, 2}, R{0, 2})));
  EXPECT_THAT(c.offsets, ElementsAre(0, 8));
  // Independent groups combine: [4, 6] -> [4, 2, 3] with a partial last dim.
  Pieces d = read_pieces({4, 6}, {4, 2, 3}, {{1, 3}, {0, 2}, {1, 3}});
  EXPECT_THAT(d.boxes, ElementsAre(ElementsAre(R{1, 3}, R{1, 3}), ElementsAre(R{1, 3}, R{4, 6})));
  EXPECT_THAT(d.offsets, ElementsAre(0, 8));
}

TEST(ReshapeTest, ARowMajorRunNeedsAMatchingDestination) {
  // Into a column-major destination whole rows cannot merge: each output row is its own run.
  std::shared_ptr<CountingStorage::Log> log;
  Reshape v = reshaped(counted(compact_iota({4, 6}, {2, 2}), log), {4, 2, 3});
  std::vector<std::int32_t> dst(24, -1);
  storage::Strides st;
  for (std::size_t s : {4, 16, 32}) st.push_back(s);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  ReadContext ctx;
  ASSERT_THAT(v.read_data(full_region(v.shape()), ctx, &out), IsOk());
  EXPECT_EQ(log->reads.size(), 2u);
  for (std::size_t k = 0; k < 24; ++k) {
    const std::size_t i = k % 4, j = k / 4 % 2, l = k / 8;
    EXPECT_EQ(dst[k], static_cast<std::int32_t>(i * 6 + j * 3 + l)) << k;
  }
}

TEST(ReshapeTest, EmptyRegionsAndFailedPieces) {
  auto log = std::make_shared<SpecStorage::Log>();
  log->fail_at = 2;
  SpecStorage failing(iota_i32({2, 3}), storage::BlockShape::from(std::vector<std::uint32_t>{2, 3}), {1, 1}, log);
  Reshape v = reshaped(storage::ArrayStorageAny::make(std::move(failing)), {3, 2});
  ReadContext ctx;
  const std::vector<IndexRange> empty = {{1, 1}, {0, 2}};
  auto r = v.read_data(empty, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(r->strides(), ::testing::SizeIs(2));
  EXPECT_TRUE(log->reads.empty());
  // [2, 3] -> [3, 2] over rows 0..2 of the new shape: elements 0..3, as boxes (0, 0..3), (1, 0..1).
  const std::vector<IndexRange> two = {{0, 2}, {0, 2}};
  EXPECT_THAT(v.read_data(two, ctx, nullptr), IsError(ErrorKind::Io, "IO error: gone"));
  EXPECT_EQ(log->reads.size(), 2u);
}

TEST(ReshapeTest, ZeroDimViewOfOneElement) {
  std::shared_ptr<CountingStorage::Log> log;
  Reshape v = reshaped(counted(plain_iota({1, 1, 1}), log), {});
  ReadContext ctx;
  auto r = v.read_data({}, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{0, 1}, IndexRange{0, 1}, IndexRange{0, 1}));
  EXPECT_EQ(load_i32(r->data(), 0), 0);
}

}  // namespace
}  // namespace kol::testing
