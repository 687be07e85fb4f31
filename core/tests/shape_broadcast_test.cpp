/*
 * Checks the broadcast view, which stretches extent-1 dims of an operand without storing the
 * repeated elements. The tests build small i32 operands, wrap them directly or through an embedded
 * InsertDim, and compare shape, spec, errors and element values with expectations worked out here.
 * Values are checked against an oracle that maps an output index back to an operand index. Read
 * behaviour is checked with a counting operand whose log records the region and result pointer of
 * each read, so a test can tell a shared buffer from a copy and a kept result from a new read.
 */
#include "kol/ops/shape/broadcast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::Broadcast;
using ops::shape::InsertDim;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using BroadcastAny = Broadcast<storage::ArrayStorageAny>;

// Copies a span into a vector, since std::span has no operator== for EXPECT_EQ to use.
std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// The operand index of an output index: 0 on the broadcast dims. `inner` maps on through an
// embedded InsertDim (operand index -> index of its own operand).
template <class Op>
ElementOracle broadcast_oracle(const Broadcast<Op>& b, std::vector<std::uint64_t> base_shape,
                               std::vector<std::uint8_t> inner_map) {
  // Taken by value into the lambda, so the oracle does not refer to `b` after this returns.
  const DimBitmap bd = b.broadcast_dims();
  return iota_oracle(std::move(base_shape), [bd, inner_map](std::span<const std::uint64_t> i) {
    std::vector<std::uint64_t> j(i.begin(), i.end());
    for (std::size_t d = 0; d < j.size(); ++d) {
      if (bd.get(d)) j[d] = 0;
    }
    // An empty map means the operand is not a view, so the collapsed index is already the base
    // index. Otherwise entry n of the map names the dim of `j` that supplies base dim n. With map
    // {1, 2} on a [2, 3, 4] output, index [1, 2, 3] collapses to [0, 2, 0] and becomes [2, 0] in
    // the [3, 1] base.
    if (inner_map.empty()) return j;
    std::vector<std::uint64_t> k;
    for (std::uint8_t o : inner_map) k.push_back(j[o]);
    return k;
  });
}

// The vector has one entry per dim of the bitmap, so comparing it checks the number of dims as
// well as the flags.
std::vector<bool> bits(DimBitmap b) {
  std::vector<bool> v;
  for (std::size_t d = 0; d < b.size(); ++d) v.push_back(b.get(d));
  return v;
}

TEST(BroadcastTest, BroadcastDimsAndSpec) {
  struct Case {
    std::vector<std::uint64_t> shape, target;
    std::vector<bool> broadcast;
  };
  // A dim counts as broadcast only when its extent changes: 1 to 1 and 0 to 0 do not, while 1 to 0
  // does.
  const Case cases[] = {
      {{1, 3}, {2, 3}, {true, false}},  {{3, 1}, {3, 2}, {false, true}}, {{2, 3}, {2, 3}, {false, false}},
      {{1}, {1}, {false}},              {{3, 1}, {3, 0}, {false, true}}, {{0, 3}, {0, 3}, {false, false}},
      {{1, 1}, {5, 7}, {true, true}},   {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " to " + ::testing::PrintToString(c.target));
    // Every dim pinned, so that clearing the broadcast ones shows.
    storage::ArrayParams p;
    std::vector<std::uint32_t> block;
    // An extent of 0 gets block length 1, so shape {0, 3} uses block {1, 3}.
    for (std::uint64_t e : c.shape) block.push_back(static_cast<std::uint32_t>(std::max<std::uint64_t>(e, 1)));
    const std::array<bool, NDIM_MAX> pinned = {true, true, true, true, true, true, true, true};
    ASSERT_THAT(p.set_block_shape(block), IsOk());
    ASSERT_THAT(p.set_block_shape_fixed_dims(std::span(pinned).first(c.shape.size())), IsOk());
    auto operand = plain_array<std::int32_t>(std::vector<std::int32_t>(num_elements(c.shape)), c.shape, p);
    auto b = BroadcastAny::make(operand, c.target);
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(vec(b->shape()), c.target);
    EXPECT_EQ(bits(b->broadcast_dims()), c.broadcast);
    const storage::ArraySpec s = b->spec();
    const storage::ArraySpec src = operand.spec();
    EXPECT_EQ(s.flags(), 0);
    // Compared by address: the view must hand on the operand's own shared part, and an equal copy
    // would fail.
    EXPECT_EQ(&s.shared(), &src.shared());
    EXPECT_EQ(s.cost(), src.cost());
    EXPECT_THAT(s.block_shape(), ElementsAreArray(src.block_shape()));
    EXPECT_THAT(s.layout_order(), ElementsAreArray(src.layout_order()));
    for (std::size_t d = 0; d < c.shape.size(); ++d) {
      // A broadcast dim loses the operand's weight and its pin; the others keep both. As the
      // operand pins every dim, the fixed dims must be the exact complement of the broadcast ones.
      EXPECT_EQ(s.weights()[d], c.broadcast[d] ? storage::kScaleWeightOne : src.weights()[d]) << "dim " << d;
      EXPECT_EQ(s.fixed_dims().get(d), !c.broadcast[d]) << "dim " << d;
    }
    // Broadcast dims sort last by weight.
    if (c.broadcast.size() == 2 && c.broadcast[0] && !c.broadcast[1]) EXPECT_THAT(s.scale_order(), ElementsAre(1, 0));
  }
}

TEST(BroadcastTest, ConstructionErrorsReleaseTheOperand) {
  auto destroyed = std::make_shared<int>(0);
  const auto operand = [&](DimDyn shape) { return storage::ArrayStorageAny::make(iota_i32(shape, destroyed)); };
  struct Case {
    DimDyn shape;
    std::vector<std::uint64_t> target;
    const char* message;
  };
  const std::uint64_t big = std::uint64_t{1} << 40;
  // Only extent 1 stretches, so 0 to 1 is refused like 2 to 4, and a missing leading dim is not
  // added. In the overflow cases 2^40 * 2^40 = 2^80 passes u64 before the 0 is reached, and 2^39 *
  // 2^38 = 2^77 does so too; that last case also has a bad dim 0 (2 to 2^39), yet the size error
  // is the one expected.
  const Case cases[] = {
      {{0, 3}, {1, 3}, "cannot broadcast dim 0 from length 0 to length 1"},
      {{2, 3}, {4, 3}, "cannot broadcast dim 0 from length 2 to length 4"},
      {{2, 3}, {2, 4}, "cannot broadcast dim 1 from length 3 to length 4"},
      {{3}, {1, 3}, "broadcast new_shape has 2 dims but array has 1 dims"},
      // Tested at every step: the 0 after the huge extents does not hide the overflow, and the
      // size comes before the extents.
      {{1, 1, 1}, {big, big, 0}, "shape has overflowed u64 product with itemsize 4: [1099511627776, 1099511627776, 0]"},
      {{2, 1}, {big / 2, big / 4}, "shape has overflowed u64 product with itemsize 4: [549755813888, 274877906944]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(BroadcastAny::make(operand(c.shape), c.target), IsError(ErrorKind::InvalidShapeOperation, c.message));
    // Each failed make must have destroyed its one operand by now, so the count rises by exactly
    // one per case.
    EXPECT_EQ(*destroyed, ++n);
  }
}

TEST(BroadcastTest, Conformance) {
  {
    SCOPED_TRACE("compact [1, 5] to [4, 5]");
    auto b = BroadcastAny::make(compact_iota({1, 5}, {1, 2}), std::vector<std::uint64_t>{4, 5});
    ASSERT_THAT(b, IsOk());
    check_storage_conformance(*b, broadcast_oracle(*b, {1, 5}, {}));
  }
  {
    SCOPED_TRACE("plain [3, 1, 2] to [3, 4, 2]");
    auto b = BroadcastAny::make(plain_iota({3, 1, 2}), std::vector<std::uint64_t>{3, 4, 2});
    ASSERT_THAT(b, IsOk());
    check_storage_conformance(*b, broadcast_oracle(*b, {3, 1, 2}, {}));
  }
  {
    SCOPED_TRACE("compact [3, 1] with a leading dim to [2, 3, 4]");
    auto ins = InsertDim::make(compact_iota({3, 1}, {2, 1}), 0);
    ASSERT_THAT(ins, IsOk());
    auto b = Broadcast<InsertDim>::make(std::move(*ins), std::vector<std::uint64_t>{2, 3, 4});
    ASSERT_THAT(b, IsOk());
    // The oracle works on the [3, 1] base, not on the [1, 3, 1] view; the map {1, 2} skips the
    // inserted dim 0.
    check_storage_conformance(*b, broadcast_oracle(*b, {3, 1}, {1, 2}));
  }
  {
    SCOPED_TRACE("[3, 1] to [3, 0]");
    auto b = BroadcastAny::make(plain_iota({3, 1}), std::vector<std::uint64_t>{3, 0});
    ASSERT_THAT(b, IsOk());
    check_storage_conformance(*b, broadcast_oracle(*b, {3, 1}, {}));
  }
}

// Output dims 0 and 2 are broadcast, so the region {0, 2}, {1, 3}, {1, 4} collapses to {0, 1}, {1,
// 3}, {0, 1}. InsertDim then drops its dim 0, which leaves {1, 3}, {0, 1} for the counted operand.
TEST(BroadcastTest, ReadsTheCollapsedRegionOnceWithoutCopying) {
  std::shared_ptr<CountingStorage::Log> log;
  auto ins = InsertDim::make(counted(compact_iota({3, 1}, {2, 1}), log), 0);  // [1, 3, 1]
  ASSERT_THAT(ins, IsOk());
  auto b = Broadcast<InsertDim>::make(std::move(*ins), std::vector<std::uint64_t>{2, 3, 4});
  ASSERT_THAT(b, IsOk());
  ReadContext ctx;
  const std::vector<IndexRange> region = {{0, 2}, {1, 3}, {1, 4}};

  // Without destination: the operand's buffer itself, stride 0 exactly on the broadcast dims.
  auto r = b->read_data(region, ctx, nullptr);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{1, 3}, IndexRange{0, 1}));
  // Equal pointers prove that no copy was made; equal values alone would not.
  EXPECT_EQ(r->data().data(), log->reads[0].result_data);
  EXPECT_EQ(r->strides()[0], 0u);
  EXPECT_NE(r->strides()[1], 0u);
  EXPECT_EQ(r->strides()[2], 0u);

  // With one: one read of the collapsed region, replicated into the destination.
  std::vector<std::int32_t> dst(2 * 2 * 3, -1);
  storage::Strides st;
  // Dense byte strides for a 2 x 2 x 3 block of i32: 3 * 4 = 12 per row, 2 * 12 = 24 per plane.
  for (std::size_t s : {24, 12, 4}) st.push_back(s);
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(dst)), st);
  auto w = b->read_data(region, ctx, &out);
  ASSERT_THAT(w, IsOk());
  ASSERT_EQ(log->reads.size(), 2u);
  EXPECT_THAT(log->reads[1].region, ElementsAre(IndexRange{1, 3}, IndexRange{0, 1}));
  EXPECT_EQ(w->data().data(), reinterpret_cast<const std::byte*>(dst.data()));
  EXPECT_THAT(dst, ElementsAre(1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2));
}

// Inside a memo scope the pieces of one read share the operand's read of each collapsed region;
// the end of the scope drops what was kept. A direct operand (a view of memory) is never kept.
TEST(BroadcastTest, ReadScopeReadsEachCollapsedRegionOnce) {
  std::shared_ptr<CountingStorage::Log> log;
  auto ins = InsertDim::make(counted(compact_iota({3, 1}, {2, 1}), log), 0);  // [1, 3, 1]: 0, 1, 2
  ASSERT_THAT(ins, IsOk());
  auto b = Broadcast<InsertDim>::make(std::move(*ins), std::vector<std::uint64_t>{2, 3, 4});
  ASSERT_THAT(b, IsOk());
  ReadContext ctx;
  // Walks the result by its strides, so a stride of 0 yields the same element again. The check on
  // the read is an EXPECT because ASSERT needs a function returning void.
  const auto read_values = [&](std::vector<IndexRange> region) {
    auto r = b->read_data(region, ctx, nullptr);
    EXPECT_THAT(r, IsOk());
    std::vector<std::int32_t> v;
    for (std::uint64_t i = 0; i < region[0].len(); ++i) {
      for (std::uint64_t j = 0; j < region[1].len(); ++j) {
        for (std::uint64_t k = 0; k < region[2].len(); ++k) {
          v.push_back(load_i32(r->data(), i * r->strides()[0] + j * r->strides()[1] + k * r->strides()[2]));
        }
      }
    }
    return v;
  };
  {
    const ReadContext::ReadScope memo(ctx);
    EXPECT_THAT(read_values({{0, 1}, {1, 3}, {0, 2}}), ElementsAre(1, 1, 2, 2));
    // Differs from the piece before only in the broadcast dims, so both collapse to {1, 3}, {0, 1}
    // and one read serves them.
    EXPECT_THAT(read_values({{1, 2}, {1, 3}, {2, 4}}), ElementsAre(1, 1, 2, 2));
    EXPECT_EQ(log->reads.size(), 1u);
    {
      const ReadContext::ReadScope nested(ctx);
      EXPECT_THAT(read_values({{0, 2}, {0, 1}, {3, 4}}), ElementsAre(0, 0));
    }
    // This region was first read inside the nested scope. The count staying at 2 shows that the
    // end of an inner scope drops nothing while the outer one is open.
    EXPECT_THAT(read_values({{0, 2}, {0, 1}, {0, 1}}), ElementsAre(0, 0));
    EXPECT_EQ(log->reads.size(), 2u);
  }
  // Same region as the first piece, but the scope has ended, so the operand is read again.
  EXPECT_THAT(read_values({{0, 1}, {1, 3}, {0, 2}}), ElementsAre(1, 1, 2, 2));
  EXPECT_EQ(log->reads.size(), 3u);

  auto direct = BroadcastAny::make(counted(plain_iota({3, 1}), log), std::vector<std::uint64_t>{3, 4});
  ASSERT_THAT(direct, IsOk());
  const ReadContext::ReadScope memo(ctx);
  for (int piece = 0; piece < 2; ++piece) ASSERT_THAT(direct->read_data(std::vector<IndexRange>{{0, 3}, {0, 4}}, ctx, nullptr), IsOk());
  // Both pieces ask for the same region and both reach the operand. The log held 3 reads before,
  // so the 2 belong to this operand alone.
  EXPECT_EQ(log->reads.size(), 2u);
}

TEST(BroadcastTest, EmptyTargetStillReadsTheOperand) {
  std::shared_ptr<CountingStorage::Log> log;
  auto b = BroadcastAny::make(counted(plain_iota({3, 1}), log), std::vector<std::uint64_t>{3, 0});
  ASSERT_THAT(b, IsOk());
  ReadContext ctx;
  std::vector<std::byte> mem(8, std::byte{0xA5});
  storage::Strides st;
  st.push_back(4);
  st.push_back(4);
  storage::StridedBuf out = storage::StridedBuf::writable(mem, st);
  // The range {0, 0} on the broadcast dim still collapses to {0, 1}, so the operand sees one read
  // of {1, 3}, {0, 1}. The output has no elements, so the fill bytes in the destination must
  // survive.
  ASSERT_THAT(b->read_data(std::vector<IndexRange>{{1, 3}, {0, 0}}, ctx, &out), IsOk());
  ASSERT_EQ(log->reads.size(), 1u);
  EXPECT_THAT(log->reads[0].region, ElementsAre(IndexRange{1, 3}, IndexRange{0, 1}));
  EXPECT_THAT(mem, ::testing::Each(std::byte{0xA5}));
}

TEST(BroadcastTest, InfoListsTheEmbeddedView) {
  auto operand = plain_iota({3});
  // The operand is passed as a copy, which keeps it usable for the spec and dtype comparisons
  // below.
  auto ins = InsertDim::make(operand, 0);
  ASSERT_THAT(ins, IsOk());
  auto b = Broadcast<InsertDim>::make(std::move(*ins), std::vector<std::uint64_t>{2, 3});
  ASSERT_THAT(b, IsOk());
  const storage::ArrayStorageInfo info = b->info();
  EXPECT_EQ(info.name(), "Broadcast");
  ASSERT_EQ(info.children().size(), 1u);
  const storage::ArrayStorageInfo inner = info.children()[0]->info();
  EXPECT_EQ(inner.name(), "InsertDim");
  ASSERT_EQ(inner.children().size(), 1u);
  EXPECT_EQ(inner.children()[0]->info().name(), "Any");
  EXPECT_EQ(b->spec().flags(), 0);
  // The shared part is the operand's own object even through two stacked views.
  EXPECT_EQ(&b->spec().shared(), &operand.spec().shared());
  EXPECT_EQ(b->dtype(), operand.dtype());
  EXPECT_EQ(b->as_compact(), nullptr);
}

}  // namespace
}  // namespace kol::testing
