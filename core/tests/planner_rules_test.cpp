// The tuning rules of the read planner (storage/shared/), each on the smallest chain whose counts
// move when the rule is switched off or its constant set to a neighbouring value: evaluations,
// evaluated elements and the bytes kept, with the kept-results bound and the pieces fixed, and
// the values those of the chain evaluated step by step.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kol/array/array.h"
#include "kol/array/materialize.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/reduce/select.h"
#include "kol/ops/shape/broadcast.h"
#include "kol/ops/shape/flip.h"
#include "kol/ops/shape/insert_dim.h"
#include "kol/ops/shape/join.h"
#include "kol/ops/shape/permute_dims.h"
#include "kol/ops/shape/roll.h"
#include "kol/ops/shape/slice.h"
#include "kol/storage/region.h"
#include "kol/storage/shared/read_memo.h"
#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ::testing::ElementsAreArray;
using Node = storage::ArrayStorageAny;
using U32 = std::vector<std::uint32_t>;  // i32 values, wrapping as the kernels do

template <class V>
Node made(Result<V> r) {
  EXPECT_THAT(r, IsOk());
  return storage::ArrayStorageAny::make(*std::move(r));
}
Node made(Result<Node> r) {
  EXPECT_THAT(r, IsOk());
  return *std::move(r);
}
Node made(std::optional<Result<Node>> r) {
  EXPECT_TRUE(r.has_value() && r->has_value());
  return **std::move(r);
}

Node add(const Node& a, const Node& b) { return made(ops::build_same_kind(ops::binary::kRow<ops::binary::AddKernel>, a, b)); }
Node mul(const Node& a, const Node& b) { return made(ops::build_same_kind(ops::binary::kRow<ops::binary::MulKernel>, a, b)); }
Node sub(const Node& a, const Node& b) { return made(ops::build_same_kind(ops::binary::kRow<ops::binary::SubKernel>, a, b)); }

std::vector<std::uint64_t> shape_of(const Node& x) { return {x.shape().begin(), x.shape().end()}; }

Node memory(const U32& values, std::vector<std::uint64_t> shape) {
  return plain_array<std::int32_t>(std::vector<std::int32_t>(values.begin(), values.end()), std::move(shape));
}
std::uint32_t seed_value(std::uint64_t i) { return static_cast<std::uint32_t>((i * 7919) % 1000); }
Node seeded(std::vector<std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (const std::uint64_t e : shape) n *= e;
  U32 v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = seed_value(i);
  return memory(v, std::move(shape));
}

Node roll(const Node& x, std::size_t dim, std::int64_t shift) { return made(Result<ops::shape::Roll>(ops::shape::Roll(x, dim, shift))); }
Node flip0(const Node& x) {
  const std::size_t d0[] = {0};
  return made(ops::shape::Flip::make(x, d0));
}
Node slice(const Node& x, std::vector<ops::shape::DimSlice> s) { return made(ops::shape::Slice::make(x, s)); }
Node join(std::vector<Node> parts, std::size_t dim) {
  std::vector<array::Array> arrays;
  for (Node& p : parts) arrays.push_back(array::Array(std::move(p)));
  return made(ops::shape::Concatenate::make(std::move(arrays), dim));
}
// `kol.max(x, dim, keepdim=True)` broadcast back to the shape of x.
Node keep_max(const Node& x, std::size_t dim) {
  const std::size_t dims[] = {dim};
  const Node m = made(ops::shape::InsertDim::make(made(ops::reduce::kMaxRow(x, dims)), dim));
  return made(ops::shape::Broadcast<Node>::make(m, shape_of(x)));
}

std::vector<IndexRange> whole(const Node& x) {
  std::vector<IndexRange> r;
  for (const std::uint64_t e : x.shape()) r.push_back({0, e});
  return r;
}

// The values of a 2-dim result over `region`, row by row.
U32 values(const storage::StridedBuf& b, std::span<const IndexRange> region) {
  U32 v;
  for (std::uint64_t i = 0; i < region[0].len(); ++i) {
    for (std::uint64_t j = 0; j < region[1].len(); ++j) {
      v.push_back(static_cast<std::uint32_t>(load_i32(b.data(), i * b.strides()[0] + j * b.strides()[1])));
    }
  }
  return v;
}

// `x` read whole as the outer read of one piece.
U32 read_whole(const Node& x, ReadContext& ctx) {
  const ReadContext::ReadScope scope(ctx);
  const std::vector<IndexRange> all = whole(x);
  auto r = storage::read_root(x, all, all, ctx, nullptr);
  EXPECT_THAT(r, IsOk());
  return r.has_value() ? values(*r, all) : U32();
}

// `x` read as an outer read in bands of `rows` rows, each into its part of one destination (which
// the read may write ahead of its pieces, `whole_out`) or on its own.
U32 read_in_pieces(const Node& x, std::uint64_t rows, ReadContext& ctx, bool whole_out = false) {
  const ReadContext::ReadScope scope(ctx);
  const std::uint64_t n = x.shape()[0], cols = x.shape()[1];
  const std::vector<IndexRange> all = whole(x);
  U32 got(n * cols);
  storage::Strides strides;
  strides.push_back(cols * 4);
  strides.push_back(4);
  storage::StridedBuf dst = storage::StridedBuf::writable(std::as_writable_bytes(std::span(got)), strides);
  for (std::uint64_t b = 0; b < n; b += rows) {
    const std::vector<IndexRange> piece = {{b, std::min(b + rows, n)}, {0, cols}};
    storage::StridedBuf window = dst.view_mut(b * cols * 4, strides);
    EXPECT_THAT(storage::read_root(x, piece, all, ctx, &window, whole_out ? &dst : nullptr), IsOk());
  }
  return got;
}

// The chain of `depth` steps over `x`, and its values computed step by step, each step over the
// materialised result of the one before (from `from`, the values of `x`, where given).
template <class Step>
std::pair<Node, U32> chain(Node x, int depth, const Step& step, std::optional<Node> from = std::nullopt) {
  Node want = from ? *from : x;
  for (int i = 0; i < depth; ++i) {
    x = step(x);
    ReadContext ctx;
    want = memory(read_whole(step(want), ctx), shape_of(x));
  }
  ReadContext ctx;
  return {x, read_whole(want, ctx)};
}

// Readers of abutting rows of one node, more than a node's boxes may be (64): their runs join into
// the one box that is their union (`join_runs`), which computes what they ask and nothing more.
// Rounded out to cells instead, the boxes grow along the columns too: 1.44 times the elements.
TEST(PlannerRulesTest, AbuttingAsksJoinIntoTheirUnion) {
  constexpr std::uint64_t kRows = 100, kCols = 5;
  const Node a = seeded({kRows, 64});
  const Node y = add(a, a);
  std::vector<Node> parts;
  for (std::uint64_t k = 0; k < kRows; ++k) parts.push_back(slice(y, {{k, k + 1, 1}, {0, kCols, 1}}));
  const Node root = add(join(std::move(parts), 0), slice(a, {{0, kRows, 1}, {0, kCols, 1}}));
  U32 want;
  for (std::uint64_t k = 0; k < kRows; ++k) {
    for (std::uint64_t j = 0; j < kCols; ++j) want.push_back(3 * seed_value(k * 64 + j));
  }
  ReadContext ctx;
  EXPECT_THAT(read_whole(root, ctx), ElementsAreArray(want));
  // The root, the join, y, the slices of y and of a: each once over the read's 500 elements.
  EXPECT_EQ(storage::shared_read_stats(ctx).evaluated_elements, 5 * kRows * kCols);
}

// An outer read in pieces of a chain whose boxes are tiny (under 16 elements on average) is made
// as one band: each piece would plan and keep nodes of a few elements, costing their overheads,
// not their elements. At 16 elements a box, the pieces are read as they come.
TEST(PlannerRulesTest, TinyBoxesAreReadAsOneBand) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::size_t evaluations;  // of y = a + a and y * y
  };
  const Case cases[] = {{{5, 3}, 2}, {{4, 4}, 2 * 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape[0] * c.shape[1]);
    const Node a = seeded(c.shape);
    const Node y = add(a, a);
    const Node root = mul(y, y);
    U32 want;
    for (std::uint64_t i = 0; i < c.shape[0] * c.shape[1]; ++i) want.push_back(4 * seed_value(i) * seed_value(i));
    ReadContext ctx;
    EXPECT_THAT(read_in_pieces(root, 1, ctx), ElementsAreArray(want));
    EXPECT_EQ(storage::shared_read_stats(ctx).evaluations, c.evaluations);
  }
}

Node max_roll_flip_step(const Node& x) { return add(sub(x, keep_max(roll(x, 0, 1), 1)), flip0(x)); }

// The cut that the bands of an outer read are evaluated in is halved while a half keeps at most
// 3/4 of what the cut keeps (`halving_pays`): past that, the halves compute the halo that each
// level of `x - max(roll(x, 1, 0), dim=1, keepdim) + flip(x, 0)` adds (a row a level) once each,
// and the band keeps past the bound what its levels need instead. At depth 14 the first halving
// keeps 0.71 of the cut and the next 0.79: the read computes 2.88 times every node's elements,
// halving that one too 2.93 times, and always halving, as long as a dim is two long, 38 times.
TEST(PlannerRulesTest, ACutIsHalvedWhileAHalfKeepsAtMostThreeQuarters) {
  constexpr int kDepth = 14;
  constexpr int kNodesPerStep = 7;
  const std::vector<std::uint64_t> shape = {64, 16};
  auto [x, want] = chain(seeded(shape), kDepth, max_roll_flip_step);
  ReadContext ctx;
  storage::set_kept_results_bound(ctx, 4 << 10);
  EXPECT_THAT(read_in_pieces(x, 8, ctx), ElementsAreArray(want));
  const double once = kNodesPerStep * kDepth * 64.0 * 16.0;
  EXPECT_LE(static_cast<double>(storage::shared_read_stats(ctx).evaluated_elements), 2.9 * once);
}

// A band and its mirror along dim 0 are evaluated together (`pairing_pays`) where their plans
// compute under 3/4 of what the two compute apart: `d` steps of `x + roll(x, 1, 0)` over 30 of
// `x - max(roll(x, 1, 0), dim=1, keepdim) + flip(x, 0)`, whose lower levels read the mirror.
// Together they keep both at once: at 80 steps (0.73) that saves 27% of the elements; at 40 (0.80)
// it would save 17% and keep 18% past the bound, which the bands apart keep within.
TEST(PlannerRulesTest, ABandIsPairedWithItsMirrorWhereThatComputesUnderThreeQuarters) {
  constexpr std::size_t kBound = std::size_t{64} << 10;
  struct Case {
    int top;
    double most_elements;  // in millions
    std::size_t most_held;
  };
  const Case cases[] = {{80, 5.5, 2 * kBound}, {40, 6.5, kBound}};
  const auto [base, base_values] = chain(seeded({256, 64}), 30, max_roll_flip_step);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    const auto [x, want] =
        chain(base, c.top, [](const Node& y) { return add(y, roll(y, 0, 1)); }, memory(base_values, {256, 64}));
    ReadContext ctx;
    storage::set_kept_results_bound(ctx, kBound);
    EXPECT_THAT(read_in_pieces(x, 16, ctx, true), ElementsAreArray(want));
    const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
    EXPECT_LE(static_cast<double>(stats.evaluated_elements), c.most_elements * 1e6);
    EXPECT_LE(stats.peak_bytes, c.most_held);
  }
}

// The outer read of a root read before over the same region takes the plan it built again
// (`ReadPlan::restart`): its first read builds one plan (its bound's check and its evaluation
// share it), and every later read none, so that reading a small chain again costs its arithmetic.
TEST(PlannerRulesTest, ARootReadAgainTakesItsPlanAgain) {
  const Node a = seeded({6, 5});
  const Node y = add(a, a);
  const Node root = mul(y, y);
  U32 want;
  for (std::uint64_t i = 0; i < 30; ++i) want.push_back(4 * seed_value(i) * seed_value(i));
  ReadContext ctx;
  EXPECT_THAT(read_whole(root, ctx), ElementsAreArray(want));
  EXPECT_EQ(storage::shared_read_stats(ctx).plans, 1u);
  for (int again = 0; again < 3; ++again) EXPECT_THAT(read_whole(root, ctx), ElementsAreArray(want));
  EXPECT_EQ(storage::shared_read_stats(ctx).plans, 1u);
}

// `A.T + B` over row strips, walked in the root's pieces, would keep every block of A for the
// pieces that share it: over a quarter of the room for kept blocks (`kWorkingShare` of the bound),
// each piece copied out of many kept blocks, which costs more (`kKeptWalkCost`) than laying A.T
// out in the destination first (`kLaidOutCost`). Laid out, each block is decoded once and a few are
// kept at once; not laid out, A's 256 KiB of blocks are kept.
TEST(PlannerRulesTest, AWalkThatWouldKeepManyBlocksLaysTheirNodeOut) {
  constexpr std::uint64_t kSide = 256;
  const std::vector<std::uint64_t> shape = {kSide, kSide};
  const auto compact = [&] {
    storage::ArrayParams p;
    EXPECT_THAT(p.set_block_shape(std::vector<std::uint32_t>{1, kSide}), IsOk());
    p.set_read_size(1024, 4096);
    ReadContext c;
    auto r = array::Array(plain_iota(shape)).compact_with(std::move(p), c);
    EXPECT_TRUE(r.has_value());
    return r->storage();
  };
  const std::size_t swap[] = {1, 0};
  const Node root = add(made(ops::shape::PermuteDims::make(compact(), swap)), compact());
  ReadContext ctx;
  storage::set_kept_results_bound(ctx, std::size_t{1} << 20);
  auto buf = array::read_outer_in_pieces(root, whole(root), nullptr, ctx);
  ASSERT_THAT(buf, IsOk());
  U32 want;
  for (std::uint64_t i = 0; i < kSide; ++i) {
    for (std::uint64_t j = 0; j < kSide; ++j) want.push_back(static_cast<std::uint32_t>(j * kSide + i + i * kSide + j));
  }
  EXPECT_THAT(values(*buf, whole(root)), ElementsAreArray(want));
  const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
  EXPECT_EQ(stats.decoded_bytes, 2 * kSide * kSide * 4);
  EXPECT_LE(stats.kept_blocks_peak, std::size_t{16} << 10);
}

}  // namespace
}  // namespace kol::testing
