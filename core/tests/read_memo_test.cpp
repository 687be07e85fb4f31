// Shared reads within one read: decodes of one compressed operand, and nodes that a chain names
// more than once, directly or through views, computed once per region asked (the broadcast
// operand memo is tested with the broadcast view).
#include "kol/storage/region.h"
#include "kol/storage/shared/read_memo.h"

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kol/array/array.h"
#include "kol/array/materialize.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/compare/compare.h"
#include "kol/ops/reduce/reduce.h"
#include "kol/ops/reduce/select.h"
#include "kol/ops/shape/broadcast.h"
#include "kol/ops/shape/insert_dim.h"
#include "kol/ops/shape/flip.h"
#include "kol/ops/shape/join.h"
#include "kol/ops/shape/permute_dims.h"
#include "kol/ops/shape/reshape.h"
#include "kol/ops/shape/roll.h"
#include "kol/ops/shape/slice.h"
#include "kol/ops/where/where.h"
#include "kol/storage/scalar.h"
#include "kol/util/cache_size.h"
#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ::testing::ElementsAreArray;

// Counts the reads of a storage (and, given a second counter, the elements they read) and passes
// on whether it is a compressed one.
class Counting final : public storage::ArrayStorage {
 public:
  Counting(storage::ArrayStorageAny inner, std::shared_ptr<int> reads,
           std::shared_ptr<std::uint64_t> elements = nullptr)
      : inner_(std::move(inner)), reads_(std::move(reads)), elements_(std::move(elements)) {}
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    ++*reads_;
    if (elements_) {
      std::uint64_t n = 1;
      for (const IndexRange& r : region) n *= r.len();
      *elements_ += n;
    }
    return inner_.read_data(region, ctx, out);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  storage::ArraySpec spec() const override { return inner_.spec(); }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("Counting", {&inner_}); }
  // Reads what inner_ holds directly, as the handle does: tells what that storage tells.
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    inner_.plan_reads(region, planner);
  }
  const storage::CompactView* as_compact() const override { return inner_.as_compact(); }

 private:
  storage::ArrayStorageAny inner_;
  std::shared_ptr<int> reads_;
  std::shared_ptr<std::uint64_t> elements_;
};

storage::ArrayStorageAny unwrap(std::optional<Result<storage::ArrayStorageAny>> r) {
  EXPECT_TRUE(r.has_value() && r->has_value());
  return **std::move(r);
}

// The values of a 2-D i32 result of `region`, row by row.
std::vector<std::int32_t> values_i32(const storage::StridedBuf& r, std::span<const IndexRange> region) {
  std::vector<std::int32_t> v;
  for (std::uint64_t i = region[0].begin; i < region[0].end; ++i) {
    for (std::uint64_t j = region[1].begin; j < region[1].end; ++j) {
      v.push_back(load_i32(r.data(), (i - region[0].begin) * r.strides()[0] + (j - region[1].begin) * r.strides()[1]));
    }
  }
  return v;
}

// A plain read of `region` of `s`: outside a read scope every read is made as asked.
std::vector<std::int32_t> read_i32(const storage::ArrayStorage& s, std::vector<IndexRange> region,
                                   ReadContext& ctx) {
  auto r = s.read_data(region, ctx, nullptr);
  EXPECT_THAT(r, IsOk());
  if (!r.has_value()) return {};
  return values_i32(*r, region);
}

// The outer read of `region` of `s` (`read_root`, as materialisation makes it), in the caller's
// read scope or in one of its own.
std::vector<std::int32_t> root_i32(const storage::ArrayStorage& s, std::vector<IndexRange> region, ReadContext& ctx) {
  auto r = storage::read_root(s, region, region, ctx, nullptr);
  EXPECT_THAT(r, IsOk());
  if (!r.has_value()) return {};
  return values_i32(*r, region);
}

std::vector<std::int32_t> expected(std::vector<IndexRange> region, std::int32_t (*f)(std::int32_t)) {
  std::vector<std::int32_t> v;
  for (std::uint64_t i = region[0].begin; i < region[0].end; ++i) {
    for (std::uint64_t j = region[1].begin; j < region[1].end; ++j) v.push_back(f(static_cast<std::int32_t>(i * 5 + j)));
  }
  return v;
}

TEST(ReadMemoTest, OneEvaluationDecodesEachOperandRegionOnce) {
  auto reads = std::make_shared<int>(0);
  const auto a = storage::ArrayStorageAny::make(Counting(compact_iota({6, 5}, {2, 2}), reads));
  using ops::build_same_kind;
  const auto& add = ops::binary::kRow<ops::binary::AddKernel>;
  const auto& mul = ops::binary::kRow<ops::binary::MulKernel>;
  // a * a + a: three reads of `a` over the region, in two nodes.
  const auto chain = unwrap(build_same_kind(add, unwrap(build_same_kind(mul, a, a)), a));
  const std::vector<IndexRange> region = {{1, 5}, {2, 5}};
  const auto want = expected(region, [](std::int32_t x) { return x * x + x; });
  ReadContext ctx;

  EXPECT_THAT(read_i32(chain, region, ctx), ElementsAreArray(want));
  EXPECT_EQ(*reads, 3);  // outside an outer read every read is made as asked
  {
    const ReadContext::ReadScope memo(ctx);
    EXPECT_THAT(root_i32(chain, region, ctx), ElementsAreArray(want));
    EXPECT_EQ(*reads, 4);
    // The next evaluation decodes again: what one shared is dropped at its end.
    EXPECT_THAT(root_i32(chain, region, ctx), ElementsAreArray(want));
    EXPECT_EQ(*reads, 5);
  }
}

// An empty region is not planned: a computed node read over one at the top of a read scope reads
// it as a plain read would (an evaluation opened for it reads the node back over the same region,
// which would open another, without end).
TEST(ReadMemoTest, AnEmptyRegionOfAComputedNodeOpensNoEvaluation) {
  const auto a = compact_iota({6, 5}, {2, 2});
  const auto& mul = ops::binary::kRow<ops::binary::MulKernel>;
  const auto square = unwrap(ops::build_same_kind(mul, a, a));
  auto cond = ops::IntoTypeOf<Bool>::make(unwrap(ops::build_same_kind(ops::compare::kRow<ops::compare::EqualKernel>, a, a)));
  ASSERT_TRUE(cond.has_value());
  auto where = ops::where_op::Where::make(std::move(*cond), a, a);
  ASSERT_THAT(where, IsOk());
  const auto picked = storage::ArrayStorageAny::make(std::move(*where));
  ReadContext ctx;
  storage::record_evaluations(ctx);
  for (const auto* node : {&square, &picked}) {
    for (const std::vector<IndexRange>& region : {std::vector<IndexRange>{{2, 2}, {0, 5}}, {{0, 6}, {5, 5}}}) {
      const ReadContext::ReadScope scope(ctx);
      EXPECT_THAT(storage::read_root(*node, region, region, ctx, nullptr), IsOk());
      EXPECT_THAT(storage::read_shared(*node, region, ctx, nullptr), IsOk());
    }
  }
  EXPECT_THAT(storage::recorded_evaluations(ctx), ::testing::IsEmpty());
}

TEST(ReadMemoTest, WhereTakesItsValuesFromTheSharedDecode) {
  auto reads = std::make_shared<int>(0);
  const auto a = storage::ArrayStorageAny::make(Counting(compact_iota({6, 5}, {4, 2}), reads));
  const auto y = plain_array<std::int32_t>(std::vector<std::int32_t>(30, -1), {6, 5});
  // where(a == a, a, y): the condition reads `a`, and `x` is `a` read into the output.
  const auto& equal = ops::compare::kRow<ops::compare::EqualKernel>;
  auto cond = ops::IntoTypeOf<Bool>::make(unwrap(ops::build_same_kind(equal, a, a)));
  ASSERT_TRUE(cond.has_value());
  auto where = ops::where_op::Where::make(std::move(*cond), a, y);
  ASSERT_THAT(where, IsOk());
  const std::vector<IndexRange> region = {{0, 6}, {1, 4}};
  ReadContext ctx;
  EXPECT_THAT(root_i32(*where, region, ctx), ElementsAreArray(expected(region, [](std::int32_t x) { return x; })));
  EXPECT_EQ(*reads, 1);
}

}  // namespace
}  // namespace kol::testing

namespace kol::testing {
namespace {

constexpr const auto& kAddRow = ops::binary::kRow<ops::binary::AddKernel>;
constexpr const auto& kMulRow = ops::binary::kRow<ops::binary::MulKernel>;
constexpr const auto& kSubRow = ops::binary::kRow<ops::binary::SubKernel>;
using Row = std::span<const ops::NodeBuilder2, kNumScalarKinds>;

storage::ArrayStorageAny arith(Row row, const storage::ArrayStorageAny& a, const storage::ArrayStorageAny& b) {
  return unwrap(ops::build_same_kind(row, a, b));
}

TEST(ReadMemoTest, ANodeNamedTwiceIsComputedOncePerEvaluation) {
  auto reads = std::make_shared<int>(0);
  const auto a = plain_iota({6, 5});
  // d = a + a, computed (not compressed, not memory): its reads are counted.
  const auto d = storage::ArrayStorageAny::make(Counting(arith(kAddRow, a, a), reads));
  struct Case {
    const char* name;
    storage::ArrayStorageAny chain;
    std::int32_t (*f)(std::int32_t);
    int paths;
  };
  const Case cases[] = {
      {"d * d", arith(kMulRow, d, d), [](std::int32_t x) { return 4 * x * x; }, 2},
      {"d * d - d", arith(kSubRow, arith(kMulRow, d, d), d), [](std::int32_t x) { return 4 * x * x - 2 * x; },
       3},
      {"d alone", arith(kAddRow, d, a), [](std::int32_t x) { return 3 * x; }, 1},
  };
  const std::vector<IndexRange> region = {{1, 5}, {2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = expected(region, c.f);
    ReadContext ctx;
    *reads = 0;
    EXPECT_THAT(read_i32(c.chain, region, ctx), ElementsAreArray(want));
    EXPECT_EQ(*reads, c.paths);  // outside an outer read every path reads
    {
      const ReadContext::ReadScope scope(ctx);
      *reads = 0;
      EXPECT_THAT(root_i32(c.chain, region, ctx), ElementsAreArray(want));
      EXPECT_EQ(*reads, 1);
      // Another region is another evaluation.
      const std::vector<IndexRange> other = {{0, 2}, {0, 5}};
      EXPECT_THAT(root_i32(c.chain, other, ctx), ElementsAreArray(expected(other, c.f)));
      EXPECT_EQ(*reads, 2);
    }
  }
}

// Inside a read scope, a read made without an outer read (`read_root`), of the root or of a handle,
// is a plain read: every path of the chain reads its operands, and the memo evaluates nothing,
// in a new context as in one whose last outer read was planned (an array's cached context). Only an
// outer read plans, in the same scope as well.
TEST(ReadMemoTest, NothingIsEvaluatedOutsideAnOuterRead) {
  auto reads = std::make_shared<int>(0);
  const auto a = plain_iota({6, 5});
  const auto d = storage::ArrayStorageAny::make(Counting(arith(kAddRow, a, a), reads));
  const auto chain = arith(kSubRow, arith(kMulRow, d, d), d);  // three paths to d
  const std::vector<IndexRange> region = {{1, 5}, {2, 5}};
  const auto want = expected(region, [](std::int32_t x) { return 4 * x * x - 2 * x; });
  using Read = Result<storage::StridedBuf> (*)(const storage::ArrayStorageAny&, std::span<const IndexRange>, ReadContext&);
  const std::pair<const char*, Read> ways[] = {
      {"the root's own read",
       [](const storage::ArrayStorageAny& s, std::span<const IndexRange> r, ReadContext& ctx) {
         return s.read_data(r, ctx, nullptr);
       }},
      {"a shared read of its handle",
       [](const storage::ArrayStorageAny& s, std::span<const IndexRange> r, ReadContext& ctx) {
         return storage::read_shared(s, r, ctx, nullptr);
       }},
  };
  for (const auto& [name, read] : ways) {
    for (const bool used : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name << (used ? ", a used context" : ", a new context"));
      ReadContext ctx;
      storage::record_evaluations(ctx);
      if (used) {
        EXPECT_THAT(root_i32(chain, region, ctx), ElementsAreArray(want));
      }
      const std::size_t evaluations = storage::shared_read_stats(ctx).evaluations;
      const std::size_t recorded = storage::recorded_evaluations(ctx).size();
      const ReadContext::ReadScope scope(ctx);
      *reads = 0;
      for (int again = 0; again < 2; ++again) {
        auto got = read(chain, region, ctx);
        ASSERT_THAT(got, IsOk());
        EXPECT_THAT(values_i32(*got, region), ElementsAreArray(want));
      }
      EXPECT_EQ(*reads, 6);
      EXPECT_EQ(storage::shared_read_stats(ctx).evaluations, evaluations);
      EXPECT_EQ(storage::recorded_evaluations(ctx).size(), recorded);
      EXPECT_THAT(root_i32(chain, region, ctx), ElementsAreArray(want));
      EXPECT_EQ(*reads, 7);
      EXPECT_GT(storage::shared_read_stats(ctx).evaluations, evaluations);
    }
  }
}

// An outer read of a root read before over the same region computes what its first read computed,
// and lets each kept result go with its last reader as that read did; a root read after another,
// wherever it was made, is read for itself.
TEST(ReadMemoTest, ARootReadAgainIsComputedAsAtItsFirstRead) {
  auto reads = std::make_shared<int>(0);
  const auto a = plain_iota({6, 5});
  const std::vector<IndexRange> region = {{1, 5}, {0, 5}};
  constexpr int kDoublings = 4;
  ReadContext ctx;
  const auto read = [&](const storage::ArrayStorageAny& root) {
    const ReadContext::ReadScope scope(ctx);
    auto got = storage::read_root(root, region, region, ctx, nullptr);
    EXPECT_THAT(got, IsOk());
    return got.has_value() ? values_i32(*got, region) : std::vector<std::int32_t>{};
  };
  struct Case {
    Row outer;
    std::int32_t (*f)(std::int32_t);
  };
  // Chains alike in their nodes, each made after the one before was let go.
  const Case cases[] = {
      {kAddRow, [](std::int32_t x) { return 4 * x * x + 2 * x; }},
      {kSubRow, [](std::int32_t x) { return 4 * x * x - 2 * x; }},
      {kMulRow, [](std::int32_t x) { return 8 * x * x * x; }},
  };
  for (const Case& c : cases) {
    const auto d = storage::ArrayStorageAny::make(Counting(arith(kAddRow, a, a), reads));
    auto root = arith(c.outer, arith(kMulRow, d, d), d);
    for (int i = 0; i < kDoublings; ++i) root = arith(kAddRow, root, root);
    std::vector<std::int32_t> want;
    for (const std::int32_t v : expected(region, c.f)) {
      want.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << kDoublings));
    }
    std::size_t first = 0;
    for (int again = 0; again < 3; ++again) {
      SCOPED_TRACE(again);
      *reads = 0;
      const std::size_t before = storage::shared_read_stats(ctx).evaluations;
      EXPECT_THAT(read(root), ElementsAreArray(want));
      EXPECT_EQ(*reads, 1);
      const std::size_t evaluations = storage::shared_read_stats(ctx).evaluations - before;
      if (again == 0) first = evaluations;
      EXPECT_EQ(evaluations, first);
    }
    // A root with nothing to share takes the memo's hold; this one may go, and the next be made
    // at its address.
    EXPECT_THAT(read(arith(kAddRow, a, a)), ElementsAreArray(expected(region, [](std::int32_t x) { return 2 * x; })));
  }
  EXPECT_LE(storage::shared_read_stats(ctx).peak_entries, 2u);
}

TEST(ReadMemoTest, RepeatedDoublingReadsItsBaseOnce) {
  // Past a few dozen doublings the chain holds more repeated nodes than the memo reserves entries.
  struct Case {
    int doublings;
    std::int32_t (*f)(std::int32_t);  // 2v * 2^doublings, wrapping in 32 bits
  };
  const Case cases[] = {
      {30, [](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 31); }},
      {200, [](std::int32_t) { return std::int32_t{0}; }},
  };
  for (const auto& [doublings, f] : cases) {
    SCOPED_TRACE(doublings);
    auto reads = std::make_shared<int>(0);
    const auto a = plain_iota({6, 5});
    auto x = storage::ArrayStorageAny::make(Counting(arith(kAddRow, a, a), reads));
    for (int i = 0; i < doublings; ++i) x = arith(kAddRow, x, x);  // 2^doublings paths to the base
    const std::vector<IndexRange> region = {{1, 2}, {1, 5}};
    ReadContext ctx;
    EXPECT_THAT(root_i32(x, region, ctx), ElementsAreArray(expected(region, f)));
    EXPECT_EQ(*reads, 1);
  }
}

}  // namespace
}  // namespace kol::testing

namespace kol::testing {
namespace {

using U32 = std::vector<std::uint32_t>;  // values of an i32 array, wrapping as the kernels do

storage::ArrayStorageAny i32_array(const U32& values, std::vector<std::uint64_t> shape) {
  std::vector<std::int32_t> v(values.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(values[i]);
  return plain_array<std::int32_t>(std::move(v), std::move(shape));
}

// The values of `s`, read whole as one outer read.
U32 read_all(const storage::ArrayStorageAny& s, ReadContext& ctx) {
  std::vector<IndexRange> region;
  for (const std::uint64_t e : s.shape()) region.push_back({0, e});
  U32 got;
  for (const std::int32_t v : root_i32(s, region, ctx)) got.push_back(static_cast<std::uint32_t>(v));
  return got;
}

// Every (node, region) the reads through `ctx` computed, once (record_evaluations was called).
void expect_each_evaluated_once(ReadContext& ctx) {
  std::set<std::pair<const storage::ArrayStorage*, std::vector<std::pair<std::uint64_t, std::uint64_t>>>> seen;
  for (const auto& [node, region] : storage::recorded_evaluations(ctx)) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> r;
    for (const IndexRange& x : region) r.emplace_back(x.begin, x.end);
    EXPECT_TRUE(seen.emplace(node, r).second) << "a node computed twice over one region";
  }
}

U32 iota_u32(std::size_t n) {
  U32 v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
  return v;
}

// Long chains that name each node twice (three times through `where`): each node is computed once,
// and a result goes as soon as its last reader has taken it, so that what is kept at once is the
// chain's width (one or two results), not its depth.
TEST(ReadMemoTest, AKeptResultGoesWithItsLastReader) {
  const std::vector<std::uint64_t> shape = {6, 5};
  const U32 base = iota_u32(30);
  const auto zeros = i32_array(U32(30, 0), shape);
  const auto three = i32_array(U32(30, 3), shape);
  const auto& greater = ops::compare::kRow<ops::compare::GreaterKernel>;
  struct Case {
    const char* name;
    int depth;
    bool with_where;
  };
  for (const Case& c : {Case{"x = x + x", 300, false}, Case{"g + g * 3, where(g > 0, g, g * 3)", 300, true}}) {
    SCOPED_TRACE(c.name);
    auto x = i32_array(base, shape);
    U32 want = base;
    for (int i = 0; i < c.depth; ++i) {
      if (c.with_where && i % 3 == 0) {
        auto cond = ops::IntoTypeOf<Bool>::make(arith(greater, x, zeros));
        ASSERT_TRUE(cond.has_value());
        auto w = ops::where_op::Where::make(std::move(*cond), x, arith(kMulRow, x, three));
        ASSERT_THAT(w, IsOk());
        x = storage::ArrayStorageAny::make(std::move(*w));
        for (std::uint32_t& v : want) v = static_cast<std::int32_t>(v) > 0 ? v : v * 3;
      } else if (c.with_where) {
        x = arith(kAddRow, x, arith(kMulRow, x, three));
        for (std::uint32_t& v : want) v += v * 3;
      } else {
        x = arith(kAddRow, x, x);
        for (std::uint32_t& v : want) v += v;
      }
    }
    ReadContext ctx;
    storage::record_evaluations(ctx);
    EXPECT_THAT(read_all(x, ctx), ElementsAreArray(want));
    expect_each_evaluated_once(ctx);
    EXPECT_LE(storage::shared_read_stats(ctx).peak_entries, 2u);
  }
}

template <class V>
storage::ArrayStorageAny boxed(Result<V> r) {
  EXPECT_THAT(r, IsOk());
  return storage::ArrayStorageAny::make(*std::move(r));
}

std::vector<std::uint64_t> shape_of(const storage::ArrayStorageAny& s) { return {s.shape().begin(), s.shape().end()}; }

// The chain's values computed step by step: each step over the eager value of the one before.
storage::ArrayStorageAny eager(const storage::ArrayStorageAny& s) {
  ReadContext ctx;
  return i32_array(read_all(s, ctx), shape_of(s));
}

// Rows [b, e) of `x`, whole along its other dims.
storage::ArrayStorageAny rows(const storage::ArrayStorageAny& x, std::uint64_t b, std::uint64_t e) {
  std::vector<ops::shape::DimSlice> s = {{b, e, 1}};
  for (std::size_t d = 1; d < x.ndim(); ++d) s.push_back({0, x.shape()[d], 1});
  return boxed(ops::shape::Slice::make(x, s));
}

// `depth` steps over `x` (into `x`), and the values of the same steps computed one by one.
template <class Step>
U32 iterate_with_values(storage::ArrayStorageAny& x, int depth, const Step& step) {
  auto want = x;
  for (int i = 0; i < depth; ++i) {
    x = step(x);
    want = eager(step(want));
  }
  ReadContext ctx;
  return read_all(want, ctx);
}

// Chains whose steps read the previous result both directly and through views: each (node,
// region) is computed once within a read, whole or in part, and the values are those of the same
// steps made one at a time (before, each step doubled the work).
TEST(ReadMemoTest, ViewsReadThroughThePlan) {
  const std::size_t d0[] = {0};
  const std::size_t d1[] = {1};
  const std::size_t swap[] = {1, 0};
  const auto& greater = ops::compare::kRow<ops::compare::GreaterKernel>;
  using Step = storage::ArrayStorageAny (*)(const storage::ArrayStorageAny&);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;
    Step step;
  };
  static const auto flip = [](const storage::ArrayStorageAny& x, std::span<const std::size_t> dims) {
    return boxed(ops::shape::Flip::make(x, dims));
  };
  static const std::size_t* s_d0 = d0;
  static const std::size_t* s_d1 = d1;
  static const std::size_t* s_swap = swap;
  static const auto* s_greater = &greater;
  const Case cases[] = {
      {"x + flip(x, 0)", {8, 6}, [](const storage::ArrayStorageAny& x) { return arith(kAddRow, x, flip(x, {s_d0, 1})); }},
      {"flip(x, 0) + flip(x, 1) + x", {8, 6},
       [](const storage::ArrayStorageAny& x) {
         return arith(kAddRow, arith(kAddRow, flip(x, {s_d0, 1}), flip(x, {s_d1, 1})), x);
       }},
      {"permute(x) + x", {6, 6},
       [](const storage::ArrayStorageAny& x) {
         return arith(kAddRow, boxed(ops::shape::PermuteDims::make(x, {s_swap, 2})), x);
       }},
      {"where(x > 0, x, x * 3) + flip(x, 0)", {8, 6},
       [](const storage::ArrayStorageAny& x) {
         auto cond = ops::IntoTypeOf<Bool>::make(arith(*s_greater, x, i32_array(U32(48, 0), {8, 6})));
         EXPECT_TRUE(cond.has_value());
         auto w = boxed(ops::where_op::Where::make(std::move(*cond), x, arith(kMulRow, x, i32_array(U32(48, 3), {8, 6}))));
         return arith(kAddRow, w, flip(x, {s_d0, 1}));
       }},
      {"x[:] + x", {8, 6}, [](const storage::ArrayStorageAny& x) { return arith(kAddRow, rows(x, 0, 8), x); }},
      {"flip(flip(x)) + x", {8, 6},
       [](const storage::ArrayStorageAny& x) { return arith(kAddRow, flip(flip(x, {s_d0, 1}), {s_d0, 1}), x); }},
      {"reshape(reshape(x)) + x", {8, 6},
       [](const storage::ArrayStorageAny& x) {
         const std::uint64_t flat[] = {48};
         const std::uint64_t back[] = {8, 6};
         return arith(kAddRow, boxed(ops::shape::Reshape::make(boxed(ops::shape::Reshape::make(x, flat)), back)), x);
       }},
      {"concatenate(halves) + x", {8, 6},
       [](const storage::ArrayStorageAny& x) {
         std::vector<array::Array> halves{array::Array(rows(x, 0, 4)), array::Array(rows(x, 4, 8))};
         return arith(kAddRow, boxed(ops::shape::Concatenate::make(std::move(halves), 0)), x);
       }},
      {"stack(x, flip(x))[0] + x", {8, 6},
       [](const storage::ArrayStorageAny& x) {
         std::vector<array::Array> both{array::Array(x), array::Array(flip(x, {s_d0, 1}))};
         const std::uint64_t back[] = {8, 6};
         auto stacked = rows(boxed(ops::shape::Stack::make(std::move(both), 0)), 1, 2);
         return arith(kAddRow, boxed(ops::shape::Reshape::make(stacked, back)), x);
       }},
      {"roll(x, 3) + x", {8, 6},
       [](const storage::ArrayStorageAny& x) { return arith(kAddRow, boxed(Result<ops::shape::Roll>(ops::shape::Roll(x, 0, 3))), x); }},
      {"stencil x[1:] + x[:-1]", {80, 3},
       [](const storage::ArrayStorageAny& x) {
         return arith(kAddRow, rows(x, 1, x.shape()[0]), rows(x, 0, x.shape()[0] - 1));
       }},
  };
  constexpr int kDepth = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t n = 1;
    for (const std::uint64_t e : c.shape) n *= e;
    auto x = i32_array(iota_u32(n), c.shape);
    auto want = x;
    for (int i = 0; i < kDepth; ++i) {
      x = c.step(x);
      want = eager(c.step(want));
    }
    ReadContext ctx;
    storage::record_evaluations(ctx);
    ReadContext want_ctx;
    EXPECT_THAT(read_all(x, ctx), ElementsAreArray(read_all(want, want_ctx)));
    expect_each_evaluated_once(ctx);
    // At most a few nodes per step, each over the whole region, some also over a mirrored one.
    EXPECT_LE(storage::shared_read_stats(ctx).evaluations, static_cast<std::size_t>(kDepth * 8));
    // A part: every node over the regions that part asks, once each.
    ReadContext part_ctx;
    storage::record_evaluations(part_ctx);
    const std::vector<IndexRange> part = {{1, 3}, {0, x.shape()[1] - 1}};
    const std::vector<std::int32_t> got = root_i32(x, part, part_ctx);
    const std::vector<std::int32_t> exp = read_i32(want, part, want_ctx);
    EXPECT_THAT(got, ElementsAreArray(exp));
    expect_each_evaluated_once(part_ctx);
    EXPECT_LE(storage::shared_read_stats(part_ctx).evaluations, static_cast<std::size_t>(kDepth * 16));
  }
}

// The values of the first `end` rows of a two-dim i32 `x`, read in bands of `rows` rows in one read
// scope (`read_root`): as the pieces of one outer read of those rows, or (not `outer`) each band an
// outer read of its own.
U32 read_in_row_bands(const storage::ArrayStorageAny& x, std::uint64_t rows, bool outer, ReadContext& ctx,
                      std::uint64_t end = UINT64_MAX) {
  const ReadContext::ReadScope scope(ctx);
  end = std::min(end, x.shape()[0]);
  const std::uint64_t cols = x.shape()[1];
  const std::vector<IndexRange> all = {{0, end}, {0, cols}};
  U32 got;
  for (std::uint64_t b = 0; b < end; b += rows) {
    const std::vector<IndexRange> band = {{b, std::min(b + rows, end)}, {0, cols}};
    auto r = storage::read_root(x, band, outer ? std::span<const IndexRange>(all) : band, ctx, nullptr);
    EXPECT_THAT(r, IsOk());
    if (!r.has_value()) return got;
    for (const std::int32_t v : values_i32(*r, band)) got.push_back(static_cast<std::uint32_t>(v));
  }
  return got;
}

// The values of the two-dim i32 `x`, read as an outer read into one destination reads them: in
// bands of `rows` rows, each into its part of the destination, which the read may also write ahead
// of its pieces.
U32 read_into_whole(const storage::ArrayStorageAny& x, std::uint64_t rows, ReadContext& ctx) {
  const ReadContext::ReadScope scope(ctx);
  const std::uint64_t n = x.shape()[0], cols = x.shape()[1];
  const std::vector<IndexRange> all = {{0, n}, {0, cols}};
  U32 got(n * cols);
  storage::Strides strides;
  strides.push_back(cols * 4);
  strides.push_back(4);
  storage::StridedBuf whole = storage::StridedBuf::writable(std::as_writable_bytes(std::span(got)), strides);
  for (std::uint64_t b = 0; b < n; b += rows) {
    const std::vector<IndexRange> band = {{b, std::min(b + rows, n)}, {0, cols}};
    storage::StridedBuf window = whole.view_mut(b * cols * 4, strides);
    EXPECT_THAT(storage::read_root(x, band, all, ctx, &window, &whole), IsOk());
  }
  return got;
}

// A roll's wrap adds a band to what each step asks of the one below, until the bands cover the
// whole array. Read in pieces, as an outer read reads: the bands of a node stay a few boxes
// (before, they passed the box cap within a few dozen steps, and the rest were read as
// evaluations of their own), and the steps below the point where they cover the array are
// computed once for all the pieces, not once per piece.
TEST(ReadMemoTest, APiecewiseReadOfARollComputesTheCoveredStepsOnce) {
  constexpr int kDepth = 120;
  constexpr std::uint64_t kRows = 256, kPiece = 16;
  const std::vector<std::uint64_t> shape = {kRows, 2};
  const auto step = [](const storage::ArrayStorageAny& x) {
    return arith(kAddRow, boxed(Result<ops::shape::Roll>(ops::shape::Roll(x, 0, 3))), x);
  };
  auto x = i32_array(iota_u32(kRows * 2), shape);
  const U32 all = iterate_with_values(x, kDepth, step);
  // Two nodes a step (the roll and the sum), each once over the array.
  const std::uint64_t once = 2 * kDepth * kRows * 2;
  struct Case {
    const char* name;
    bool outer;
    double most;                  // evaluated elements, in `once`
    std::size_t most_evaluations;  // each node over each box, and the boxes a few per node
  };
  // An outer read (`read_root`) computes the root whole at its first piece, which every piece
  // takes its part of. Pieces each an outer read of its own, in one read scope, compute the steps
  // below the covered point once (kept for the scope), and the bands above it once per piece
  // (about 85 steps of 16 to 256 rows; once per piece for every step, it would be about ten times
  // `once`).
  constexpr std::size_t kPieces = kRows / kPiece;
  for (const Case& c : {Case{"outer read", true, 1.1, 2 * 2 * kDepth},
                        Case{"outer reads of the pieces", false, 6.5, 2 * 2 * kDepth * kPieces}}) {
    SCOPED_TRACE(c.name);
    ReadContext ctx;
    EXPECT_THAT(read_in_row_bands(x, kPiece, c.outer, ctx), ElementsAreArray(all));
    const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
    EXPECT_LE(static_cast<double>(stats.evaluated_elements), c.most * static_cast<double>(once));
    EXPECT_LE(stats.evaluations, c.most_evaluations);
  }
}

// An outer read in pieces of a join of many tiny computed parts is made as one band: each part and
// the join computed once, the join not once per piece (each piece planning parts that no other
// piece reads would cost as much as the band's one plan, and again at every read, where the band's
// plan is taken again).
TEST(ReadMemoTest, AJoinOfTinyPartsIsReadAsOneBand) {
  constexpr std::uint64_t kParts = 512, kCols = 5, kPiece = 16;
  const auto a = plain_iota({kParts, kCols});
  std::vector<array::Array> parts;
  for (std::uint64_t k = 0; k < kParts; ++k) {
    const auto d = arith(kAddRow, rows(a, k, k + 1), rows(a, k, k + 1));
    parts.push_back(array::Array(arith(kMulRow, d, d)));
  }
  const auto root = boxed(ops::shape::Concatenate::make(std::move(parts), 0));
  U32 want;
  for (const std::int32_t v : expected({{0, kParts}, {0, kCols}}, [](std::int32_t x) { return 4 * x * x; })) {
    want.push_back(static_cast<std::uint32_t>(v));
  }
  ReadContext ctx;
  storage::record_evaluations(ctx);
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    const std::size_t before = storage::shared_read_stats(ctx).evaluations;
    EXPECT_THAT(read_in_row_bands(root, kPiece, true, ctx), ElementsAreArray(want));
    // The join once; a part's two slices, its d (kept for its two reads) and d * d (read straight
    // into the join) once each.
    EXPECT_EQ(storage::shared_read_stats(ctx).evaluations - before, 1 + 4 * kParts);
    if (again == 0) expect_each_evaluated_once(ctx);
  }
}

storage::ArrayStorageAny roll(const storage::ArrayStorageAny& x, std::size_t dim, std::int64_t shift) {
  return boxed(Result<ops::shape::Roll>(ops::shape::Roll(x, dim, shift)));
}

// `kol.max(x, dim, keepdim=True)`, broadcast back to the shape of x.
storage::ArrayStorageAny keep_max(const storage::ArrayStorageAny& x, std::size_t dim) {
  const std::size_t dims[] = {dim};
  auto m = boxed(ops::shape::InsertDim::make(unwrap(ops::reduce::kMaxRow(x, dims)), dim));
  return boxed(ops::shape::Broadcast<storage::ArrayStorageAny>::make(m, shape_of(x)));
}

using Step = storage::ArrayStorageAny (*)(const storage::ArrayStorageAny&);

storage::ArrayStorageAny roll3_step(const storage::ArrayStorageAny& x) { return arith(kAddRow, roll(x, 0, 3), x); }

storage::ArrayStorageAny four_rolls_step(const storage::ArrayStorageAny& x) {
  return arith(kAddRow, arith(kAddRow, roll(x, 0, 1), roll(x, 0, -1)), arith(kAddRow, roll(x, 1, 1), roll(x, 1, -1)));
}

storage::ArrayStorageAny max_roll_flip_step(const storage::ArrayStorageAny& x) {
  const std::size_t d0[] = {0};
  return arith(kAddRow, arith(kSubRow, x, keep_max(roll(x, 0, 1), 1)), boxed(ops::shape::Flip::make(x, d0)));
}

// A deep chain of one step, and what reading it may cost.
struct DeepCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  int depth;
  Step step;
  int nodes_per_step;
  double most;              // evaluated elements, in evaluations of every node over the whole array once
  double most_held = 1.0;   // bytes kept at once, in the bound
};

// `depth` steps of `step` over an i32 array of `shape`: the lazy chain, and its values as the
// chain evaluated at every step gives them.
std::pair<storage::ArrayStorageAny, U32> deep_chain(const std::vector<std::uint64_t>& shape, int depth, Step step) {
  const std::uint64_t n = shape[0] * shape[1];
  U32 start(n);
  for (std::uint64_t i = 0; i < n; ++i) start[i] = static_cast<std::uint32_t>((i * 7919) % 1000);
  auto x = i32_array(start, shape);
  auto want = x;
  for (int i = 0; i < depth; ++i) {
    x = step(x);
    want = eager(step(want));
  }
  ReadContext want_ctx;
  return {x, read_all(want, want_ctx)};
}

// Past the bound, a band's evaluation keeps a level or two of its chain at once. A roll's wrap is a
// chain of boxes beside the band's own: computed first and whole (it reads nothing of the band), it
// was held level after level for the band's levels that read it, so every evaluation gave up down
// to pieces of a few rows, each computing its halo again. A stencil over two dims wraps its halo
// into a diamond of rows, each a little wider than the next, which the cells rounded out to far
// larger boxes. Each level of `x - max(roll(x), dim=1) + flip(x, 0)` reads whole rows of the band
// and of its mirror: halves across the rows keep as much, and halves along them, past a depth,
// nearly as much (the halo, a row a step, outgrows the band). There the band keeps past the bound
// what its levels need instead of halving down to slivers that each compute the halo again. So
// does the first band of a roll whose later bands, trimmed by their frontiers, fit the bound.
TEST(ReadMemoTest, PastTheBoundADeepRollKeepsAFewLevels) {
  const DeepCase cases[] = {
      {"x + roll(x, 3, 0)", {512, 64}, 60, roll3_step, 2, 5.0, 2.0},
      {"roll(x, 1, 0) + roll(x, -1, 0) + roll(x, 1, 1) + roll(x, -1, 1)", {256, 256}, 24, four_rolls_step, 7, 5.0, 1.0},
      {"x - max(roll(x, 1, 0), dim=1, keepdim) + flip(x, 0)", {256, 64}, 120, max_roll_flip_step, 7, 8.0, 8.0},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.shape[0] * c.shape[1];
    const auto [x, all] = deep_chain(c.shape, c.depth, c.step);
    ReadContext ctx;
    constexpr std::size_t kBound = std::size_t{64} << 10;
    storage::set_kept_results_bound(ctx, kBound);
    EXPECT_THAT(read_in_row_bands(x, 16, true, ctx), ElementsAreArray(all));
    const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
    const double once = static_cast<double>(c.nodes_per_step) * c.depth * static_cast<double>(n);
    EXPECT_LE(static_cast<double>(stats.evaluated_elements), c.most * once);
    EXPECT_LE(static_cast<double>(stats.peak_bytes), c.most_held * kBound);
    // Read again, the root is read as the first time: in the same bands, cuts and widened pieces.
    EXPECT_THAT(read_in_row_bands(x, 16, true, ctx), ElementsAreArray(all));
    const storage::SharedReadStats again = storage::shared_read_stats(ctx);
    EXPECT_EQ(again.evaluated_elements - stats.evaluated_elements, stats.evaluated_elements);
    EXPECT_EQ(again.peak_bytes, stats.peak_bytes);
  }
}

// Past the bound, a read in bands keeps of each band's evaluation what the next band's reads take
// again (the rows above it that a roll reads, the edge of the flipped band, a row of row maxima),
// so that each band computes each level's new rows only, not the cone of rows its levels reach
// below it: doubling the depth doubles the work, where the cones made it grow with its square.
//
// Where the first band's cone keeps past the bound but the bands after it, trimmed, fit (a stencil
// over two dims, 512 wide), the first is computed whole, widened: cut along its rows, every band
// would keep a frontier for each column of cuts and compute the columns' halos again (1.65 of the
// work at twice the depth, and twice the depth 2.8 times the work).
TEST(ReadMemoTest, ReadsInBandsComputeEachLevelsRowsOnce) {
  // `depth` and twice it; `most` at twice it; the bound in KiB.
  const std::pair<DeepCase, std::size_t> cases[] = {
      {{"x + roll(x, 3, 0)", {512, 64}, 30, roll3_step, 2, 1.5}, 64},
      {{"x - max(roll(x, 1, 0), dim=1, keepdim) + flip(x, 0)", {256, 64}, 100, max_roll_flip_step, 7, 1.0}, 64},
      {{"roll(x, 1, 0) + roll(x, -1, 0) + roll(x, 1, 1) + roll(x, -1, 1)", {256, 512}, 24, four_rolls_step, 7, 1.3},
       256},
  };
  for (const auto& [c, bound_kib] : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t kBound = bound_kib << 10;
    const std::uint64_t n = c.shape[0] * c.shape[1];
    std::uint64_t work[2] = {};
    for (int twice = 0; twice < 2; ++twice) {
      const int depth = c.depth << twice;
      const auto [x, all] = deep_chain(c.shape, depth, c.step);
      ReadContext ctx;
      storage::set_kept_results_bound(ctx, kBound);
      EXPECT_THAT(read_in_row_bands(x, 16, true, ctx), ElementsAreArray(all));
      const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
      work[twice] = stats.evaluated_elements;
      EXPECT_GT(stats.frontier_peak, 0u);
      EXPECT_LE(stats.frontier_peak, 2 * kBound);
      if (twice == 1) {
        EXPECT_LE(static_cast<double>(stats.evaluated_elements), c.most * c.nodes_per_step * depth * static_cast<double>(n));
      }
    }
    EXPECT_LE(static_cast<double>(work[1]), 2.2 * static_cast<double>(work[0]));
  }
}

// Each level of `x - max(roll(x), dim=1) + flip(x, 0)` reads its band and the band's mirror: an
// outer read into one destination computes a band beside its mirror in one evaluation, writing the
// mirror ahead of its pieces, and the later pieces take it from there. Each level is then computed
// about once, where bands read alone compute every row twice (once in its band, once beside its
// mirror's: 1.06 of that at this depth). A chain without a mirror (a roll) is read as alone.
TEST(ReadMemoTest, AnOuterReadComputesABandBesideItsMirror) {
  const DeepCase cases[] = {
      {"x - max(roll(x, 1, 0), dim=1, keepdim) + flip(x, 0)", {256, 64}, 100, max_roll_flip_step, 7, 0.8},
      {"x + roll(x, 3, 0)", {512, 64}, 30, roll3_step, 2, 1.5},
  };
  constexpr std::size_t kBound = std::size_t{64} << 10;
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.shape[0] * c.shape[1];
    const auto [x, all] = deep_chain(c.shape, c.depth, c.step);
    ReadContext ctx;
    storage::set_kept_results_bound(ctx, kBound);
    EXPECT_THAT(read_into_whole(x, 16, ctx), ElementsAreArray(all));
    const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
    EXPECT_LE(static_cast<double>(stats.evaluated_elements), c.most * c.nodes_per_step * c.depth * static_cast<double>(n));
    EXPECT_LE(stats.peak_bytes, 2 * kBound);
    // Read again, alike.
    EXPECT_THAT(read_into_whole(x, 16, ctx), ElementsAreArray(all));
    EXPECT_EQ(storage::shared_read_stats(ctx).evaluated_elements, 2 * stats.evaluated_elements);
  }
}

// Rows that a step joins in front of the one before: `concatenate([0, x[:-1]], 0) + x`, whose halo
// reaches only upwards.
storage::ArrayStorageAny join_rows(storage::ArrayStorageAny a, storage::ArrayStorageAny b) {
  std::vector<array::Array> parts;
  parts.push_back(array::Array(std::move(a)));
  parts.push_back(array::Array(std::move(b)));
  return boxed(ops::shape::Concatenate::make(std::move(parts), 0));
}

storage::ArrayStorageAny shift_in_step(const storage::ArrayStorageAny& x) {
  const std::uint64_t n = x.shape()[0], cols = x.shape()[1];
  return arith(kAddRow, join_rows(i32_array(U32(cols, 0), {1, cols}), rows(x, 0, n - 1)), x);
}

// `concatenate([x[:1], x[1:] - (x[1:] - x[:-1])], 0)`, each slice a view of its own.
storage::ArrayStorageAny upwind_step(const storage::ArrayStorageAny& x) {
  const std::uint64_t n = x.shape()[0];
  return join_rows(rows(x, 0, 1), arith(kSubRow, rows(x, 1, n), arith(kSubRow, rows(x, 1, n), rows(x, 0, n - 1))));
}

// `where(m, b, x + roll(x, 1, 0))`, `m` and `b` arrays in memory.
storage::ArrayStorageAny where_over_memory_step(const storage::ArrayStorageAny& x) {
  const std::uint64_t n = x.shape()[0] * x.shape()[1];
  std::vector<Bool> m(n);
  for (std::uint64_t i = 0; i < n; ++i) m[i] = Bool((i * 2654435761u >> 7) % 5 == 0);
  auto cond = ops::IntoTypeOf<Bool>::make(plain_array<Bool>(std::move(m), shape_of(x)));
  EXPECT_TRUE(cond.has_value());
  return boxed(ops::where_op::Where::make(std::move(*cond), i32_array(U32(n, 7), shape_of(x)),
                                          arith(kAddRow, x, roll(x, 0, 1))));
}

// An outer read in pieces of a chain whose halo grows by a row a step computes every piece's cone
// of rows below it: quadratic in the depth, until the read goes in bands. The first piece is no
// measure of the others where the halo reaches only upwards (a shift-in join, an upwind difference):
// its cone is cut off by the array's first row. And where the pieces stay in pieces until they
// compute twice what the bands do, the deepest levels are already computed more than twice over.
// Four times the depth costs about four times the work.
TEST(ReadMemoTest, AnOuterReadOfJoinsOfSlicesStaysLinearInTheDepth) {
  constexpr int kDepth = 10;
  // The pieces' rows: at 4 x kDepth, the deepest levels' cones are over twice a piece, the whole
  // chain's under twice the bands' work.
  constexpr std::uint64_t kRows = 32;
  const DeepCase cases[] = {
      {"concatenate([0, x[:-1]], 0) + x", {512, 64}, kDepth, shift_in_step, 3, 1.1},
      {"concatenate([x[:1], x[1:] - (x[1:] - x[:-1])], 0)", {512, 64}, kDepth, upwind_step, 7, 1.1},
      {"where(m, b, x + roll(x, 1, 0))", {512, 64}, kDepth, where_over_memory_step, 3, 1.1},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.shape[0] * c.shape[1];
    double per_element[2] = {};
    for (int deeper = 0; deeper < 2; ++deeper) {
      const int depth = c.depth << (2 * deeper);
      const auto [x, all] = deep_chain(c.shape, depth, c.step);
      ReadContext ctx;
      storage::set_kept_results_bound(ctx, std::size_t{1} << 20);
      EXPECT_THAT(read_into_whole(x, kRows, ctx), ElementsAreArray(all));
      per_element[deeper] =
          static_cast<double>(storage::shared_read_stats(ctx).evaluated_elements) / static_cast<double>(n);
    }
    EXPECT_LE(per_element[1], c.most * c.nodes_per_step * 4 * c.depth);
    EXPECT_LE(per_element[1], 5 * per_element[0]);
  }
}

// Columns that a step joins in front of the one before: `concatenate([x[:, :1], x[:, 1:] - (x[:, 1:] -
// x[:, :-1])], 1)`, whose halo reaches only leftwards, along the rows of a band.
storage::ArrayStorageAny cols(const storage::ArrayStorageAny& x, std::uint64_t b, std::uint64_t e) {
  const std::vector<ops::shape::DimSlice> s = {{0, x.shape()[0], 1}, {b, e, 1}};
  return boxed(ops::shape::Slice::make(x, s));
}
storage::ArrayStorageAny upwind_cols_step(const storage::ArrayStorageAny& x) {
  const std::uint64_t n = x.shape()[1];
  std::vector<array::Array> parts;
  parts.push_back(array::Array(cols(x, 0, 1)));
  parts.push_back(array::Array(arith(kSubRow, cols(x, 1, n), arith(kSubRow, cols(x, 1, n), cols(x, 0, n - 1)))));
  return boxed(ops::shape::Concatenate::make(std::move(parts), 1));
}

// An outer read made in one piece whose evaluation keeps past the bound (a level of the chain,
// kept while the next is computed from it, is past it) gives up, and is read again in bands of its
// rows, each keeping for the next what that one takes: each level's rows are computed about once.
// Read in halves instead, each half (and each of its halves that gave up in turn) computed the
// cone of rows its levels reach below it, a row a level: four times the depth cost 5.2 times the
// work, 1.5 times the levels' rows at that depth. Joins along the rows and a roll stay linear too.
TEST(ReadMemoTest, PastTheBoundAReadInOnePieceStaysLinearInTheDepth) {
  constexpr int kDepth = 8;
  const std::vector<std::uint64_t> shape = {64, 64};  // 16 KiB a level
  constexpr std::size_t kBound = std::size_t{12} << 10;
  const DeepCase cases[] = {
      {"concatenate([0, x[:-1]], 0) + x", shape, kDepth, shift_in_step, 3, 1.1},
      {"concatenate([x[:1], x[1:] - (x[1:] - x[:-1])], 0)", shape, kDepth, upwind_step, 7, 1.1},
      {"concatenate([x[:, :1], x[:, 1:] - (x[:, 1:] - x[:, :-1])], 1)", shape, kDepth, upwind_cols_step, 7, 1.1},
      {"where(m, b, x + roll(x, 1, 0))", shape, kDepth, where_over_memory_step, 3, 1.1},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.shape[0] * c.shape[1];
    const std::vector<IndexRange> all = {{0, c.shape[0]}, {0, c.shape[1]}};
    double per_element[2] = {};
    for (int deeper = 0; deeper < 2; ++deeper) {
      SCOPED_TRACE(deeper);
      const int depth = c.depth << (2 * deeper);
      const auto [x, want] = deep_chain(c.shape, depth, c.step);
      ReadContext ctx;
      storage::set_kept_results_bound(ctx, kBound);
      {
        const ReadContext::ReadScope scope(ctx);
        auto r = storage::read_root(x, all, all, ctx, nullptr);
        ASSERT_THAT(r, IsOk());
        std::vector<std::uint32_t> got;
        for (const std::int32_t v : values_i32(*r, all)) got.push_back(static_cast<std::uint32_t>(v));
        EXPECT_THAT(got, ElementsAreArray(want));
      }
      const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
      EXPECT_LE(stats.peak_bytes, 2 * kBound);
      per_element[deeper] = static_cast<double>(stats.evaluated_elements) / static_cast<double>(n);
    }
    EXPECT_LE(per_element[1], c.most * c.nodes_per_step * 4 * c.depth);
    EXPECT_LE(per_element[1], 4.2 * per_element[0]);
  }
}

// A view that sets up its destination before reading its operand (a reshape reading into its own
// layout) would hold it while the chain below it is computed: one buffer per step of a deep chain.
// The kept results it will take, even through nodes asked once, are computed before it reads.
TEST(ReadMemoTest, KeptResultsAreComputedBeforeTheViewsThatReadThem) {
  constexpr int kDepth = 20;
  const std::vector<std::uint64_t> shape = {8, 6};
  const std::uint64_t flat[] = {48};
  const auto zeros = i32_array(U32(48, 0), shape);
  auto x = i32_array(iota_u32(48), shape);
  std::vector<storage::ArrayStorageAny> steps, trips;
  for (int i = 0; i < kDepth; ++i) {
    auto trip = boxed(ops::shape::Reshape::make(boxed(ops::shape::Reshape::make(x, flat)), shape));
    x = arith(kAddRow, trip, arith(kAddRow, x, zeros));  // x is read through a node asked once
    steps.push_back(x);
    trips.push_back(trip);
  }
  ReadContext ctx;
  storage::record_evaluations(ctx);
  U32 want = iota_u32(48);
  for (std::uint32_t& v : want) v *= 1u << kDepth;
  EXPECT_THAT(read_all(x, ctx), ElementsAreArray(want));
  std::map<const storage::ArrayStorage*, std::size_t> first;
  const auto log = storage::recorded_evaluations(ctx);
  for (std::size_t i = 0; i < log.size(); ++i) first.try_emplace(log[i].first, i);
  for (int i = 0; i + 1 < kDepth; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(first.contains(&steps[i].storage()) && first.contains(&trips[i + 1].storage()));
    EXPECT_LT(first[&steps[i].storage()], first[&trips[i + 1].storage()]);
  }
}

// A join sets up its destination before it reads its parts. Where a part is a result kept for the
// read scope, computed at its first read (a column that every piece broadcasts, which the next
// level's join reads too), each join of a deep chain would hold its destination while the chain
// below it is computed: one per level. The kept results a node's reads will take are computed
// before it reads. Read in part (rows of the array, as a slice of it is), what the pool holds at
// once grows by a kept column a level, not by a join.
TEST(ReadMemoTest, KeptResultsAreComputedBeforeTheJoinsThatReadThem) {
  constexpr std::uint64_t kRows = 256, kCols = 64, kJoined = 16;
  constexpr std::size_t kColumnBytes = kCols * 4, kJoinBytes = kJoined * kCols * 4;
  const std::vector<std::uint64_t> shape = {kRows, kCols};
  const std::vector<IndexRange> part = {{0, 16}, {0, kCols}};
  const auto one = i32_array(U32(kCols, 1), {1, kCols});
  for (const int depth : {25, 50}) {
    SCOPED_TRACE(depth);
    // c = max(concatenate([c] * 16, 0), dim=0, keepdim=True) + 1, x = c + x: c is the step's
    // number, and x gains 1 + 2 + ... + depth.
    auto c = i32_array(U32(kCols, 0), {1, kCols});
    auto x = i32_array(iota_u32(kRows * kCols), shape);
    for (int i = 0; i < depth; ++i) {
      std::vector<array::Array> copies;
      for (std::uint64_t k = 0; k < kJoined; ++k) copies.push_back(array::Array(c));
      const std::size_t d0[] = {0};
      const auto top = unwrap(ops::reduce::kMaxRow(boxed(ops::shape::Concatenate::make(std::move(copies), 0)), d0));
      c = arith(kAddRow, boxed(ops::shape::InsertDim::make(top, 0)), one);
      x = arith(kAddRow, boxed(ops::shape::Broadcast<storage::ArrayStorageAny>::make(c, shape)), x);
    }
    std::vector<std::int32_t> want;
    for (std::uint64_t i = 0; i < 16 * kCols; ++i) want.push_back(static_cast<std::int32_t>(i + depth * (depth + 1) / 2));
    ReadContext ctx;
    storage::set_kept_results_bound(ctx, std::size_t{1} << 20);
    EXPECT_THAT(root_i32(x, part, ctx), ElementsAreArray(want));
    // The kept columns, and a few joins and pieces beside them.
    EXPECT_LE(ctx.pool().peak_owned_bytes(), depth * kColumnBytes + 4 * kJoinBytes);
  }
}

// A stencil's halo grows by a row a step: an outer read in bands much thinner than the halo
// computes the root over the whole read at its first band, once, instead of every band computing
// its halo (here about five times the band). A read of a few bands stays a read of those.
TEST(ReadMemoTest, AnOuterReadOfAStencilComputesEachStepOnce) {
  constexpr int kDepth = 100;
  auto x = i32_array(iota_u32(1024 * 2), {1024, 2});
  auto want = x;
  std::uint64_t once = 0;  // two slices and their sum a step, each once over its rows
  for (int i = 0; i < kDepth; ++i) {
    const auto step = [](const storage::ArrayStorageAny& y) {
      const std::uint64_t n = y.shape()[0];
      const auto rows = [&](std::uint64_t b, std::uint64_t e) {
        const std::vector<ops::shape::DimSlice> s = {{b, e, 1}, {0, 2, 1}};
        return boxed(ops::shape::Slice::make(y, s));
      };
      return arith(kAddRow, rows(1, n), rows(0, n - 1));
    };
    x = step(x);
    want = eager(step(want));
    once += 3 * x.shape()[0] * 2;
  }
  ReadContext want_ctx;
  const U32 all = read_all(want, want_ctx);
  ReadContext ctx;
  EXPECT_THAT(read_in_row_bands(x, 12, true, ctx), ElementsAreArray(all));
  EXPECT_LE(static_cast<double>(storage::shared_read_stats(ctx).evaluated_elements), 1.1 * static_cast<double>(once));
  // The first 24 rows in two bands: at most their halos, far from the whole.
  ReadContext part_ctx;
  EXPECT_THAT(read_in_row_bands(x, 12, true, part_ctx, 24), ElementsAreArray(std::vector(all.begin(), all.begin() + 48)));
  EXPECT_LE(storage::shared_read_stats(part_ctx).evaluated_elements, once / 4);
}

// Results that must be held at once past the bound: x_i = a + i (each named twice), summed in one
// order and then in the other, all x_i kept in between. The evaluation gives up and is made again
// in pieces small enough for its 32 results; each x_i computes about one element per element.
TEST(ReadMemoTest, PastTheBoundTheReadIsMadeInSmallerPieces) {
  constexpr std::size_t kWidth = 32;
  const std::vector<std::uint64_t> shape = {256, 256};
  const std::size_t n = 256 * 256;
  const auto a = i32_array(iota_u32(n), shape);
  auto reads = std::make_shared<int>(0);
  auto elements = std::make_shared<std::uint64_t>(0);
  std::vector<storage::ArrayStorageAny> x;
  for (std::size_t i = 0; i < kWidth; ++i) {
    const auto add = arith(kAddRow, a, i32_array(U32(n, static_cast<std::uint32_t>(i)), shape));
    x.push_back(storage::ArrayStorageAny::make(Counting(add, reads, elements)));
  }
  auto up = x.front(), down = x.back();
  for (std::size_t i = 1; i < kWidth; ++i) {
    up = arith(kAddRow, up, x[i]);
    down = arith(kAddRow, down, x[kWidth - 1 - i]);
  }
  const auto root = arith(kMulRow, up, down);
  U32 want(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t sum = static_cast<std::uint32_t>(kWidth * k + kWidth * (kWidth - 1) / 2);
    want[k] = sum * sum;
  }
  struct Case {
    const char* name;
    std::size_t bound;
    double most_per_element;  // evaluations of each x_i per element of it
    std::size_t most_held;    // bytes kept at once
  };
  // 32 results of a whole 256 KiB region need 8 MiB; 1.5 MiB holds them for pieces of 32 KiB. A
  // bound that no piece fits is passed at pieces of one element, whose 32 results are kept beyond
  // it: each x_i is still computed once per element, plus one abandoned attempt per halving.
  // (The second reads 8 rows: pieces of one element cost their nodes' overheads each.)
  for (const Case& c : {Case{"pieces", std::size_t{3} << 19, 2.0, std::size_t{3} << 19},
                        Case{"past the smallest piece", 1, 1.25, kWidth * 4}}) {
    SCOPED_TRACE(c.name);
    ReadContext ctx;
    storage::set_kept_results_bound(ctx, c.bound);
    *elements = 0;
    const std::uint64_t rows = c.bound == 1 ? 8 : 256;
    const std::vector<IndexRange> region = {{0, rows}, {0, 256}};
    std::vector<std::int32_t> part(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(rows * 256));
    EXPECT_THAT(root_i32(root, region, ctx), ElementsAreArray(part));
    const double per_element = static_cast<double>(*elements) / static_cast<double>(kWidth * rows * 256);
    EXPECT_GE(per_element, 1.0);
    EXPECT_LE(per_element, c.most_per_element);
    EXPECT_LE(storage::shared_read_stats(ctx).peak_bytes, c.most_held);
  }
}

// Many results held at once beside a diamond chain (each level named twice): past a bound that
// holds few of them, the read goes down to pieces of one element, where the results are kept
// beyond the bound, and the work stays one computation per node and element (before, the diamond
// was computed once per path there: 2^24 times).
TEST(ReadMemoTest, ManyKeptResultsBesideADiamondStayLinear) {
  constexpr std::size_t kWidth = 64;
  constexpr int kDepth = 24;
  const std::vector<std::uint64_t> shape = {4, 16};
  const std::size_t n = 64;
  const auto a = i32_array(iota_u32(n), shape);
  std::vector<storage::ArrayStorageAny> x;
  for (std::size_t i = 0; i < kWidth; ++i) x.push_back(arith(kAddRow, a, i32_array(U32(n, static_cast<std::uint32_t>(i)), shape)));
  auto up = x.front(), down = x.back();
  for (std::size_t i = 1; i < kWidth; ++i) {
    up = arith(kAddRow, up, x[i]);
    down = arith(kAddRow, down, x[kWidth - 1 - i]);
  }
  auto g = a;
  for (int i = 0; i < kDepth; ++i) g = arith(kAddRow, g, g);
  const auto root = arith(kAddRow, arith(kMulRow, up, down), g);
  U32 want(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t sum = static_cast<std::uint32_t>(kWidth * k + kWidth * (kWidth - 1) / 2);
    want[k] = sum * sum + (static_cast<std::uint32_t>(k) << kDepth);
  }
  ReadContext ctx;
  constexpr std::size_t kBound = 16 * 4;  // 16 results of one element
  storage::set_kept_results_bound(ctx, kBound);
  EXPECT_THAT(read_all(root, ctx), ElementsAreArray(want));
  const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
  // Nodes: 64 x_i, 126 sums, the product, 24 doublings and the root; each over every element once,
  // and the abandoned attempts (one per halving, each the part of the chain made before the bound
  // was reached) on top.
  const std::uint64_t nodes = kWidth + 2 * (kWidth - 1) + 1 + kDepth + 1;
  EXPECT_LE(stats.evaluated_elements, 2 * nodes * n);
  // Read in one piece, the read tries its bands of rows widened before it halves them: what is kept
  // at once stays within what a widened band may keep (eight times the bound), more than the 64
  // results of one element need.
  EXPECT_LE(stats.peak_bytes, 8 * kBound);
}

// The i32 values 0.. of `shape`, compressed in blocks of `block`, read in pieces of `read_min` to
// `read_max` bytes.
storage::ArrayStorageAny compact_i32(std::vector<std::uint64_t> shape, std::vector<std::uint32_t> block,
                                     std::size_t read_min = 1024, std::size_t read_max = 4096) {
  storage::ArrayParams p;
  EXPECT_TRUE(p.set_block_shape(block).has_value());
  p.set_read_size(read_min, read_max);
  ReadContext ctx;
  auto c = array::Array(plain_iota(std::move(shape))).compact_with(std::move(p), ctx);
  EXPECT_TRUE(c.has_value());
  return c->storage();
}

std::uint64_t block_count(std::span<const std::uint64_t> shape, std::span<const std::uint32_t> block) {
  std::uint64_t n = 1;
  for (std::size_t d = 0; d < shape.size(); ++d) n *= (shape[d] + block[d] - 1) / block[d];
  return n;
}

// The linear index (C order over `shape`) of the operand element that a view permuted by `perm`
// reads at `at`.
std::uint64_t permuted_linear(std::span<const std::uint64_t> shape, std::span<const std::size_t> perm,
                              std::span<const std::uint64_t> at) {
  std::vector<std::uint64_t> j(shape.size());
  for (std::size_t d = 0; d < perm.size(); ++d) j[perm[d]] = at[d];
  std::uint64_t lin = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) lin = lin * shape[d] + j[d];
  return lin;
}

// Every element of the i32 array `buf` of `shape` equals `want(index)`.
template <class Want>
void expect_elements(const storage::StridedBuf& buf, std::span<const std::uint64_t> shape, Want want) {
  std::uint64_t n = 1;
  for (const std::uint64_t e : shape) n *= e;
  std::vector<std::uint64_t> at(shape.size(), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t rest = k;
    std::size_t off = 0;
    for (std::size_t d = shape.size(); d-- > 0;) {
      at[d] = rest % shape[d];
      rest /= shape[d];
      off += at[d] * buf.strides()[d];
    }
    ASSERT_EQ(load_i32(buf.data(), off), want(std::span<const std::uint64_t>(at))) << k;
  }
}

struct Layout {
  const char* name;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> block;
  std::vector<std::size_t> perm;
};

// Row strips, column strips and square blocks, in 2 and 3 dims, of 256 and 128 KiB of i32.
const Layout kLayouts[] = {
    {"rows", {256, 256}, {1, 256}, {1, 0}},
    {"columns", {256, 256}, {256, 1}, {1, 0}},
    {"squares", {256, 256}, {16, 16}, {1, 0}},
    {"3-d slabs", {32, 32, 32}, {1, 32, 32}, {2, 0, 1}},
    {"3-d columns", {32, 32, 32}, {32, 32, 1}, {1, 2, 0}},
    {"3-d cubes", {32, 32, 32}, {8, 8, 8}, {2, 0, 1}},
};

// Decoded bytes that a read touching `touched` bytes of blocks may decode with `bound` bytes of
// kept blocks: once each where they fit, else a few passes, about touched / bound of them.
std::uint64_t decode_allowance(std::uint64_t touched, std::size_t bound) {
  if (touched <= bound / 2) return touched;
  return touched * (2 + touched / bound);
}

// An outer read of a chain that reads compressed operands permuted and straight decodes each of
// their blocks a bounded number of times whatever the layouts and the bound: once for each view the
// chain reads them through (`A.T` laid out in the destination first where the walk would otherwise
// decode in passes),
// never once per piece (before, a piece of `A.T` that cut every block of A decoded all of A
// again). A laid-out node that the chain also reads elsewhere (flipped) reads it there as ever.
TEST(ReadMemoTest, AnOuterReadOfPermutedOperandsDecodesEachBlockBoundedly) {
  const std::size_t d0[] = {0};
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    std::uint64_t n = 1, block_bytes = 4;
    for (const std::uint64_t x : l.shape) n *= x;
    for (const std::uint32_t x : l.block) block_bytes *= x;
    const auto a = compact_i32(l.shape, l.block);
    const auto b = compact_i32(l.shape, l.block);
    const auto y = arith(kMulRow, a, i32_array(U32(n, 3), l.shape));
    const auto pa = boxed(ops::shape::PermuteDims::make(a, l.perm));
    const auto py = boxed(ops::shape::PermuteDims::make(y, l.perm));
    const auto fpa = boxed(ops::shape::Flip::make(pa, d0));
    const std::span<const std::uint64_t> shape = pa.shape();
    const std::uint64_t blocks = block_count(l.shape, l.block);
    struct Chain {
      const char* name;
      storage::ArrayStorageAny root;
      std::uint64_t touched_blocks;
      // Decodes of each block at most: one per view the chain reads it through.
      std::uint64_t ways;
      std::int32_t (*value)(std::uint64_t permuted, std::uint64_t straight, std::uint64_t flipped);
    };
    const Chain chains[] = {
        {"A.T + B", arith(kAddRow, pa, b), 2 * blocks, 1,
         [](std::uint64_t p, std::uint64_t s, std::uint64_t) { return static_cast<std::int32_t>(p + s); }},
        {"y.T + y, y = A * 3", arith(kAddRow, py, y), blocks, 2,
         [](std::uint64_t p, std::uint64_t s, std::uint64_t) { return static_cast<std::int32_t>(3 * p + 3 * s); }},
        {"A.T + flip(A.T, 0) * B", arith(kAddRow, pa, arith(kMulRow, fpa, b)), 2 * blocks, 2,
         [](std::uint64_t p, std::uint64_t s, std::uint64_t f) { return static_cast<std::int32_t>(p + f * s); }},
    };
    for (const Chain& c : chains) {
      SCOPED_TRACE(c.name);
      for (const std::size_t bound : {std::size_t{4} << 20, std::size_t{64} << 10}) {
        SCOPED_TRACE(bound);
        ReadContext ctx;
        storage::set_kept_results_bound(ctx, bound);
        std::vector<IndexRange> whole;
        for (const std::uint64_t e : shape) whole.push_back({0, e});
        auto buf = array::read_outer_in_pieces(c.root, whole, nullptr, ctx);
        ASSERT_THAT(buf, IsOk());
        expect_elements(*buf, shape, [&](std::span<const std::uint64_t> at) {
          std::uint64_t straight = 0;
          for (std::size_t d = 0; d < shape.size(); ++d) straight = straight * shape[d] + at[d];
          std::vector<std::uint64_t> mirror(at.begin(), at.end());
          mirror[0] = shape[0] - 1 - at[0];
          return c.value(permuted_linear(l.shape, l.perm, at), straight, permuted_linear(l.shape, l.perm, mirror));
        });
        const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
        const std::uint64_t touched = c.touched_blocks * block_bytes;
        EXPECT_GE(stats.decoded_bytes, touched);
        EXPECT_LE(stats.decoded_bytes, c.ways * touched);
        EXPECT_LE(stats.kept_blocks_peak, bound);
      }
    }
  }
}

// The transposes of reshapes that mix dims, beside a constant, from memory: the constant's blocks
// (a leaf's default rows) make the root's own pieces rows, and each row piece reads a short run of
// x from every row of it. Shared by both readers, those runs were rounded out to cells that covered
// all of x, once per piece. The walk takes the pieces of the transposed reshape, which read whole
// rows of x. Whatever the caches, x and its readers are computed about once each (8 node-evaluations
// per element; 18.8 before).
TEST(ReadMemoTest, AnOuterReadOfTransposedReshapesBesideAConstantReadsInTheirPieces) {
  constexpr std::uint64_t kRows = 2000, kCols = 2400;
  const std::uint64_t n = kRows * kCols;
  const std::uint64_t swapped[] = {kCols, kRows};
  const std::size_t perm[] = {1, 0};
  std::vector<double> flat(n);
  for (std::uint64_t i = 0; i < n; ++i) flat[i] = static_cast<double>(i);
  const auto zeros = plain_array<double>(std::vector<double>(n, 0.0), {kRows, kCols});
  const auto x = arith(kAddRow, plain_array<double>(std::move(flat), {kRows, kCols}), zeros);
  const auto t = [&](const storage::ArrayStorageAny& a) {
    return boxed(ops::shape::PermuteDims::make(boxed(ops::shape::Reshape::make(a, swapped)), perm));
  };
  const std::uint64_t shape[] = {kRows, kCols};
  const CacheSizes caches{32768, 1 << 20, 32 << 20};
  const auto three = boxed(storage::Scalar<double>::make(3.0, shape, storage::ArrayParams{}, caches));
  const auto y = arith(kAddRow, t(x), arith(kMulRow, t(arith(kAddRow, x, zeros)), three));
  ReadContext ctx;
  const std::vector<IndexRange> whole = {{0, kRows}, {0, kCols}};
  auto buf = array::read_outer_in_pieces(y, whole, nullptr, ctx);
  ASSERT_THAT(buf, IsOk());
  // y[i, j] = 4 * x.flat[j * kRows + i]
  for (std::uint64_t i = 0; i < kRows; i += 7) {
    for (std::uint64_t j = 0; j < kCols; j += 5) {
      double v;
      std::memcpy(&v, buf->data().data() + i * buf->strides()[0] + j * buf->strides()[1], sizeof v);
      ASSERT_EQ(v, 4.0 * static_cast<double>(j * kRows + i)) << i << ", " << j;
    }
  }
  EXPECT_LE(static_cast<double>(storage::shared_read_stats(ctx).evaluated_elements), 12.0 * static_cast<double>(n));
}

// A compaction of a permuted compressed array into row strips or squares decodes each source block
// a bounded number of times, as an outer read does, and keeps its values.
TEST(ReadMemoTest, ACompactionOfAPermutedArrayDecodesEachBlockBoundedly) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const auto a = compact_i32(l.shape, l.block);
    const auto pa = boxed(ops::shape::PermuteDims::make(a, l.perm));
    const std::span<const std::uint64_t> shape = pa.shape();
    std::uint64_t block_bytes = 4;
    for (const std::uint32_t x : l.block) block_bytes *= x;
    const std::uint64_t touched = block_count(l.shape, l.block) * block_bytes;
    std::vector<std::uint32_t> strips(shape.size(), 1), squares(shape.size(), 16);
    strips.back() = static_cast<std::uint32_t>(shape.back());
    for (const std::vector<std::uint32_t>& target : {strips, squares}) {
      for (const std::size_t bound : {std::size_t{4} << 20, std::size_t{64} << 10}) {
        SCOPED_TRACE(::testing::Message() << "target " << target[0] << " bound " << bound);
        ReadContext ctx;
        storage::set_kept_results_bound(ctx, bound);
        storage::ArrayParams p;
        ASSERT_THAT(p.set_block_shape(target), IsOk());
        p.set_read_size(1024, 4096);
        auto made = array::Array(pa).compact_with(std::move(p), ctx);
        ASSERT_THAT(made, IsOk());
        const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
        EXPECT_GE(stats.decoded_bytes, touched);
        EXPECT_LE(stats.decoded_bytes, decode_allowance(touched, bound));
        EXPECT_LE(stats.kept_blocks_peak, bound);
        ReadContext check;
        std::vector<IndexRange> whole;
        for (const std::uint64_t e : shape) whole.push_back({0, e});
        auto buf = array::read_outer_in_pieces(made->storage(), whole, nullptr, check);
        ASSERT_THAT(buf, IsOk());
        expect_elements(*buf, shape, [&](std::span<const std::uint64_t> at) {
          return static_cast<std::int32_t>(permuted_linear(l.shape, l.perm, at));
        });
      }
    }
  }
}


// A reduction that keeps a dim, broadcast back over its source and read in pieces narrower than the
// cells it computes (a maximum over the rows computes whole cells of columns, whatever a read asks):
// each cell is computed once for the read and kept, and every piece takes its part, so that the
// reduction's elements are each computed once and each block of x is decoded at most twice (for the
// reduction and for x itself), whatever the blocks (before, each piece of four columns computed its
// cell of the maximum again, decoding each block of x 53 times). Along dim 1 the reduction's tiles
// follow the region and no cell is cut; the bounds hold there too.
TEST(ReadMemoTest, AKeptDimReductionReadInNarrowPiecesComputesEachCellOnce) {
  constexpr std::uint64_t kRows = 768, kCols = 768;
  const std::vector<std::uint64_t> shape = {kRows, kCols};
  // y[i, j] = x[i, j] - (the maximum of x over `dim` at (i, j)), x[i, j] = i * kCols + j.
  const auto value = [](std::size_t dim, std::span<const std::uint64_t> at) {
    const std::uint64_t top = dim == 0 ? (kRows - 1) * kCols + at[1] : at[0] * kCols + kCols - 1;
    return static_cast<std::int32_t>(at[0] * kCols + at[1]) - static_cast<std::int32_t>(top);
  };
  struct Case {
    const char* name;
    std::size_t dim;
    // The chain over x and the reduction node it reads.
    storage::ArrayStorageAny (*chain)(const storage::ArrayStorageAny& x, const storage::ArrayStorageAny& max);
  };
  const Case cases[] = {
      {"x - max(x, dim=0, keepdim)", 0,
       [](const storage::ArrayStorageAny& x, const storage::ArrayStorageAny& m) {
         const auto kept = boxed(ops::shape::InsertDim::make(m, 0));
         return arith(kSubRow, x, boxed(ops::shape::Broadcast<storage::ArrayStorageAny>::make(kept, shape_of(x))));
       }},
      {"x - max(x, dim=0)", 0,
       [](const storage::ArrayStorageAny& x, const storage::ArrayStorageAny& m) {
         auto kept = ops::shape::InsertDim::make(m, 0);
         EXPECT_THAT(kept, IsOk());
         return arith(kSubRow, x, boxed(ops::shape::Broadcast<ops::shape::InsertDim>::make(*std::move(kept), shape_of(x))));
       }},
      {"x - max(x, dim=1, keepdim)", 1,
       [](const storage::ArrayStorageAny& x, const storage::ArrayStorageAny& m) {
         const auto kept = boxed(ops::shape::InsertDim::make(m, 1));
         return arith(kSubRow, x, boxed(ops::shape::Broadcast<storage::ArrayStorageAny>::make(kept, shape_of(x))));
       }},
  };
  const std::vector<std::uint32_t> blocks[] = {{16, 4}, {64, 1}, {4, 16}, {1, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::uint32_t>& block : blocks) {
      SCOPED_TRACE(::testing::Message() << "blocks " << block[0] << " x " << block[1]);
      const auto x = compact_i32(shape, block, std::size_t{32} << 10, std::size_t{128} << 10);
      const std::size_t dims[] = {c.dim};
      const auto top = unwrap(ops::reduce::kMaxRow(x, dims));
      const auto y = c.chain(x, top);
      ReadContext ctx;
      storage::set_kept_results_bound(ctx, std::size_t{8} << 20);
      storage::record_evaluations(ctx);
      const std::vector<IndexRange> whole = {{0, kRows}, {0, kCols}};
      auto buf = array::read_outer_in_pieces(y, whole, nullptr, ctx);
      ASSERT_THAT(buf, IsOk());
      expect_elements(*buf, shape, [&](std::span<const std::uint64_t> at) { return value(c.dim, at); });
      const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
      // The pieces hold whole cells, whose source x each piece reads once, for the reduction and
      // for y: each block decoded once.
      EXPECT_LE(stats.decodes, block_count(shape, block));
      std::uint64_t x_elements = 0;
      for (const auto& [node, region] : storage::recorded_evaluations(ctx)) {
        if (node == &x.storage()) x_elements += storage::region_elements(region.span());
      }
      EXPECT_LE(x_elements, kRows * kCols);
      // x, and y's three nodes: each over every element once.
      EXPECT_LE(stats.evaluated_elements, 4 * kRows * kCols);
    }
  }
}

// Each step of these chains reads a computed operand broadcast along the rows (a column of the
// array's shape, or the row maxima of the step before), which every piece of an outer read asks
// over its own rows and keeps for the read. A pooled buffer lent for a whole piece would make each
// of those columns hold a piece: pieces times steps of them. What the pool holds at once stays
// a few pieces however deep the chain.
TEST(ReadMemoTest, ColumnsKeptForTheReadHoldTheirOwnBytes) {
  constexpr int kDepth = 10;
  constexpr std::uint64_t kRows = 512, kCols = 256, kBand = 8;
  const std::vector<std::uint64_t> shape = {kRows, kCols}, column = {kRows, 1};
  storage::ArrayParams params;
  params.block_shape = storage::BlockShape{64, 64};
  params.read_size = storage::ReadSize{16 << 10, 16 << 10};
  const auto broadcast = [&](const storage::ArrayStorageAny& c) {
    return boxed(ops::shape::Broadcast<storage::ArrayStorageAny>::make(c, shape));
  };
  const auto twos = i32_array(U32(kRows, 2), column);
  const auto threes = i32_array(U32(kRows, 3), column);
  const auto row_max = [&](const storage::ArrayStorageAny& x) {
    const std::size_t dim1[] = {1};
    return boxed(ops::shape::InsertDim::make(unwrap(ops::reduce::kMaxRow(x, dim1)), 1));
  };
  const auto column_step = [&](const storage::ArrayStorageAny& x) {
    return arith(kSubRow, x, broadcast(arith(kMulRow, threes, twos)));
  };
  const auto max_step = [&](const storage::ArrayStorageAny& x) {
    return arith(kSubRow, x, broadcast(arith(kMulRow, row_max(x), twos)));
  };
  const std::vector<std::pair<const char*, std::function<storage::ArrayStorageAny(const storage::ArrayStorageAny&)>>>
      cases = {{"x - column * 2", column_step}, {"x - max(x, dim=1, keepdim) * 2", max_step}};
  std::vector<std::int32_t> base(kRows * kCols);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::int32_t>((i * 7919) % 1000);
  for (const auto& [name, step] : cases) {
    SCOPED_TRACE(name);
    auto x = plain_array<std::int32_t>(base, shape, params);
    const U32 all = iterate_with_values(x, kDepth, step);
    ReadContext ctx;
    EXPECT_THAT(read_in_row_bands(x, kBand, true, ctx), ElementsAreArray(all));
    // A band is 8 KiB; a few dozen of them at once, far from the steps times the bands.
    EXPECT_LE(ctx.pool().peak_owned_bytes(), std::size_t{256} << 10);
  }
}

using Bits = std::vector<std::uint32_t>;  // the bits of f32 elements, in C order

// A one-dim view that tells one read of its operand over its region, then reads it one element at
// a time: reads that its plan does not foresee.
class OneAtATime final : public storage::ArrayStorage {
 public:
  explicit OneAtATime(storage::ArrayStorageAny operand) : operand_(std::move(operand)) {}
  Result<storage::StridedBuf> read_data(std::span<const IndexRange> region, ReadContext& ctx,
                                        storage::StridedBuf* out) const override {
    KOL_TRY(storage::check_read_args(*this, region, out));
    const Dtype& dt = dtype();
    const storage::Extents ext = storage::region_extents(region);
    KOL_ASSIGN_OR_RETURN(storage::StridedBuf dst, storage::materialize_out_buf(out, ctx.pool(), ext.span(),
                                                                               dt.itemsize(), dt.alignment(),
                                                                               spec().layout_order()));
    for (std::uint64_t i = region[0].begin; i < region[0].end; ++i) {
      const IndexRange one[] = {{i, i + 1}};
      storage::StridedBuf window = dst.view_mut((i - region[0].begin) * dst.strides()[0], dst.strides());
      KOL_TRY(storage::read_shared(operand_, one, ctx, &window));
    }
    if (out != nullptr) return out->view_mut(0, out->strides());
    return dst;
  }
  void plan_reads(std::span<const IndexRange> region, storage::ReadPlanner& planner) const override {
    planner.ask(operand_, region);
  }
  std::span<const std::uint64_t> shape() const override { return operand_.shape(); }
  const Dtype& dtype() const override { return operand_.dtype(); }
  storage::ArraySpec spec() const override {
    const storage::ArraySpec s = operand_.spec();
    return storage::ArraySpec(s.shared_ref(), s.dynamic(), 0);
  }
  storage::ArrayStorageInfo info() const override { return storage::ArrayStorageInfo("OneAtATime", {&operand_}); }

 private:
  storage::ArrayStorageAny operand_;
};

// The bits of every element of the f32 `s`, read as materialisation reads it (each cache-sized
// region through `read_root`, in one read scope), with a context of its own.
Bits f32_bits(const storage::ArrayStorageAny& s) {
  std::uint64_t n = 1;
  for (const std::uint64_t e : s.shape()) n *= e;
  Bits got(n);
  storage::Strides strides;
  strides.resize(s.ndim(), 4);
  for (std::size_t d = s.ndim(); d-- > 1;) strides[d - 1] = strides[d] * s.shape()[d];
  storage::StridedBuf out = storage::StridedBuf::writable(std::as_writable_bytes(std::span(got)), strides);
  ReadContext ctx;
  EXPECT_THAT(array::read_outer_in_pieces(s, full_region(s.shape()), &out, ctx), IsOk());
  return got;
}

storage::ArrayStorageAny f32_array(const Bits& bits, std::vector<std::uint64_t> shape) {
  std::vector<float> v(bits.size());
  std::memcpy(v.data(), bits.data(), bits.size() * sizeof(float));
  return plain_array<float>(std::move(v), std::move(shape));
}

// f32 values over twelve decades, both signs; with `nans`, every third one a quiet NaN whose
// payload is its index, so that the order of a fold shows in the payload it ends with.
Bits wide_f32(std::size_t n, bool nans) {
  Bits v(n);
  std::uint64_t state = 0x243f6a8885a308d3u;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const auto r = static_cast<std::uint32_t>(state >> 32);
    // Exponents 87..126 (about 1e-12 to 1), any mantissa, either sign.
    v[i] = (r & 0x80000000u) | ((87 + (r >> 8) % 40) << 23) | (r & 0x7fffffu);
    if (nans && i % 3 == 0) v[i] = 0x7fc00000u | static_cast<std::uint32_t>(i + 1);
  }
  return v;
}

// Shared reads of float reductions: each reader of a node gets the bits of its own read of that
// node made alone, wherever the plan computes the reduction's input (a part of a box merged for
// other readers is laid out as that box) and however a reader reads the reduction (a read the plan
// does not foresee may take a part of a larger box): a reduction folds the same tiles of its source
// in the same layout whatever the region and layout of its read. Each chain is `a + b`, whose bits
// must be those of `a` and `b` read alone, then added.
TEST(ReadMemoTest, EveryReaderOfAReductionGetsTheBitsOfItsOwnRead) {
  using Readers = std::pair<storage::ArrayStorageAny, storage::ArrayStorageAny>;
  // The keep-dim column sums of flip(x), x of 1000 x 2.
  static const auto column_sums = [](const Bits& x) {
    const std::size_t d0[] = {0};
    auto flipped = boxed(ops::shape::Flip::make(f32_array(x, {1000, 2}), d0));
    return boxed(ops::shape::InsertDim::make(unwrap(ops::reduce::kSumRow(flipped, d0)), 0));
  };
  static const auto column = [](const storage::ArrayStorageAny& s, std::uint64_t c) {
    const std::vector<ops::shape::DimSlice> cut = {{0, 1, 1}, {c, c + 1, 1}};
    return boxed(ops::shape::Slice::make(s, cut));
  };
  static const auto rolled = [](const storage::ArrayStorageAny& s) {
    return boxed(Result<ops::shape::Roll>(ops::shape::Roll(s, 1, 1)));
  };
  struct Case {
    const char* name;
    std::size_t elements;  // of x
    bool nans;
    Readers (*readers)(const Bits& x);
  };
  const Case cases[] = {
      {"roll(s, 1, dim=1) + s", 2000, false,
       [](const Bits& x) -> Readers {
         const auto s = column_sums(x);
         return {rolled(s), s};
       }},
      {"roll(s, 1, dim=1) + s, NaN payloads", 2000, true,
       [](const Bits& x) -> Readers {
         const auto s = column_sums(x);
         return {rolled(s), s};
       }},
      {"concatenate(s[:, 1:], s[:, :1]) + s", 2000, false,
       [](const Bits& x) -> Readers {
         const auto s = column_sums(x);
         std::vector<array::Array> parts{array::Array(column(s, 1)), array::Array(column(s, 0))};
         return {boxed(ops::shape::Concatenate::make(std::move(parts), 1)), s};
       }},
      // The fold reads flip(x) through a view that hands the layout it reads on.
      {"roll(t, 1, dim=0) + t, t = sum(permute(flip(x)), dim=1, keepdim=True)", 2000, false,
       [](const Bits& x) -> Readers {
         const std::size_t d0[] = {0};
         const std::size_t d1[] = {1};
         const std::size_t swap[] = {1, 0};
         auto flipped = boxed(ops::shape::Flip::make(f32_array(x, {1000, 2}), d0));
         auto rows = boxed(ops::shape::PermuteDims::make(flipped, swap));
         const auto t = boxed(ops::shape::InsertDim::make(unwrap(ops::reduce::kSumRow(rows, d1)), 1));
         return {boxed(Result<ops::shape::Roll>(ops::shape::Roll(t, 0, 1))), t};
       }},
      // The view tells one read of the sums and makes one per element, beside a chain that names
      // y twice (so that the read is planned).
      {"one_at_a_time(sum(x, dim=0)) + (y * 0) * y", 256 * 32, false,
       [](const Bits& x) -> Readers {
         const std::size_t d0[] = {0};
         const auto sums = unwrap(ops::reduce::kSumRow(f32_array(x, {256, 32}), d0));
         const auto view = storage::ArrayStorageAny::make(OneAtATime(sums));
         const auto y = f32_array(wide_f32(32, false), {1, 32});
         const auto zeros = f32_array(Bits(32, 0), {1, 32});
         return {boxed(ops::shape::InsertDim::make(view, 0)), arith(kMulRow, arith(kMulRow, y, zeros), y)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bits x = wide_f32(c.elements, c.nans);
    const auto [a, b] = c.readers(x);
    const std::vector<std::uint64_t> shape = shape_of(a);
    const Bits want = f32_bits(arith(kAddRow, f32_array(f32_bits(a), shape), f32_array(f32_bits(b), shape)));
    EXPECT_THAT(f32_bits(arith(kAddRow, a, b)), ElementsAreArray(want));
  }
}

// A reduction's bits depend on its source and the element only: every region of it, read alone or
// through a view, holds the bits of its whole read there (its folds take the same tiles, in the
// same order and layout, whatever the region; where its runs follow the reduced dims alone, a part
// read folds only its own rows), NaN payloads included. Rows of an odd width start at every
// alignment.
TEST(ReadMemoTest, EveryRegionOfAReductionHoldsTheBitsOfItsWholeRead) {
  constexpr std::uint64_t kRows = 600, kCols = 701;
  const std::pair<const char*, const ops::reduce::DimsRow*> reductions[] = {
      {"sum", &ops::reduce::kSumRow}, {"mean", &ops::reduce::kMeanRow}, {"max", &ops::reduce::kMaxRow}};
  for (const bool nans : {false, true}) {
    const auto x = f32_array(wide_f32(kRows * kCols, nans), {kRows, kCols});
    for (const auto& [name, reduction] : reductions) {
    for (const std::size_t dim : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(::testing::Message() << name << " over dim " << dim << (nans ? ", NaN payloads" : ""));
      const std::size_t dims[] = {dim};
      // Over flip(x) and flip(x, 1), whose reads are views of x's memory in other orders, and over
      // x * 1, which is computed.
      const std::size_t d0[] = {0};
      const std::size_t d1[] = {1};
      for (const auto& source : {boxed(ops::shape::Flip::make(x, d0)), boxed(ops::shape::Flip::make(x, d1)),
                                 arith(kMulRow, x, f32_array(Bits(kRows * kCols, 0x3f800000u), {kRows, kCols}))}) {
        const auto sums = unwrap((*reduction)(source, dims));
        const Bits whole = f32_bits(sums);
        const std::uint64_t n = whole.size();
        for (const IndexRange r : {IndexRange{0, 1}, IndexRange{n - 1, n}, IndexRange{3, 5}, IndexRange{257, 300},
                                   IndexRange{1, n - 1}}) {
          const std::vector<ops::shape::DimSlice> cut = {{r.begin, r.end, 1}};
          EXPECT_THAT(f32_bits(boxed(ops::shape::Slice::make(sums, cut))),
                      ElementsAreArray(whole.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                       whole.begin() + static_cast<std::ptrdiff_t>(r.end)))
              << "[" << r.begin << ", " << r.end << ")";
        }
        // Read through a roll beside its own whole read, in one chain: each reader's part.
        const auto rolled = boxed(Result<ops::shape::Roll>(ops::shape::Roll(sums, 0, 7)));
        Bits want(n);
        for (std::uint64_t i = 0; i < n; ++i) want[i] = whole[(i + n - 7) % n];
        EXPECT_THAT(f32_bits(rolled), ElementsAreArray(want));
      }
    }
    }
  }
}

// Mixes of views, keep-dim reductions and shared nodes: the evaluations of one read grow with the
// chain's length, not faster (before, each of these doubled or more every few steps: at twice these
// depths they would take hours). Each family at two depths: twice the depth costs about twice the
// evaluations, and a few per node.
TEST(ReadMemoTest, EveryMixOfViewsReductionsAndSharedNodesStaysLinear) {
  using Step = storage::ArrayStorageAny (*)(const storage::ArrayStorageAny&, int);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<IndexRange> read;  // empty: the whole
    Step step;
    int nodes_per_step;
    int depth;  // and twice it; past the depth at which the reads cover what they will
  };
  const Case cases[] = {
      {"x + roll(x, 1, 0) + roll(x, -1, 0) + roll(x, 1, 1) + roll(x, -1, 1), a window", {64, 32}, {{0, 5}, {0, 5}},
       [](const storage::ArrayStorageAny& x, int) {
         return arith(kAddRow, arith(kAddRow, x, arith(kAddRow, roll(x, 0, 1), roll(x, 0, -1))),
                      arith(kAddRow, roll(x, 1, 1), roll(x, 1, -1)));
       },
       9, 12},
      {"x + roll(x, 1, 0) + max(x, dim=1, keepdim)", {64, 32}, {},
       [](const storage::ArrayStorageAny& x, int) {
         return arith(kAddRow, arith(kAddRow, x, roll(x, 0, 1)), keep_max(x, 1));
       },
       8, 12},
      {"x - max(roll(x, 1, 0), dim=1, keepdim) + flip(x, 0)", {64, 32}, {},
       [](const storage::ArrayStorageAny& x, int) {
         const std::size_t d0[] = {0};
         return arith(kAddRow, arith(kSubRow, x, keep_max(roll(x, 0, 1), 1)), boxed(ops::shape::Flip::make(x, d0)));
       },
       7, 12},
      {"x - max(x, dims 0 and 1); x + roll(x, 1, step % 2)", {16, 16}, {},
       [](const storage::ArrayStorageAny& x, int i) {
         const std::size_t both[] = {0, 1};
         auto m = boxed(ops::shape::InsertDim::make(
             boxed(ops::shape::InsertDim::make(unwrap(ops::reduce::kMaxRow(x, both)), 0)), 1));
         const auto y = arith(kSubRow, x, boxed(ops::shape::Broadcast<storage::ArrayStorageAny>::make(m, shape_of(x))));
         return arith(kAddRow, y, roll(y, static_cast<std::size_t>(i % 2), 1));
       },
       9, 12},
      {"joins of 32 two-row slices, reversed and rotated, a window", {64, 8}, {{30, 35}, {2, 5}},
       [](const storage::ArrayStorageAny& x, int) {
         std::vector<array::Array> reversed, rotated;
         for (std::uint64_t k = 0; k < 32; ++k) {
           const std::vector<ops::shape::DimSlice> cut = {{2 * (31 - k), 2 * (31 - k) + 2, 1}, {0, 8, 1}};
           reversed.push_back(array::Array(boxed(ops::shape::Slice::make(x, cut))));
           const std::vector<ops::shape::DimSlice> next = {{2 * ((k + 1) % 32), 2 * ((k + 1) % 32) + 2, 1}, {0, 8, 1}};
           rotated.push_back(array::Array(boxed(ops::shape::Slice::make(x, next))));
         }
         return arith(kAddRow, boxed(ops::shape::Concatenate::make(std::move(reversed), 0)),
                      boxed(ops::shape::Concatenate::make(std::move(rotated), 0)));
       },
       68, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t evaluations[2] = {};
    for (const int depth : {c.depth, 2 * c.depth}) {
      std::uint64_t n = 1;
      for (const std::uint64_t e : c.shape) n *= e;
      U32 start(n);
      for (std::uint64_t i = 0; i < n; ++i) start[i] = static_cast<std::uint32_t>((i * 7919) % 1000);
      auto x = i32_array(start, c.shape);
      auto want = x;
      for (int i = 0; i < depth; ++i) {
        x = c.step(x, i);
        want = eager(c.step(want, i));
      }
      std::vector<IndexRange> region = c.read;
      if (region.empty()) region = {{0, c.shape[0]}, {0, c.shape[1]}};
      ReadContext want_ctx, ctx;
      const std::vector<std::int32_t> expected = root_i32(want, region, want_ctx);
      const ReadContext::ReadScope scope(ctx);
      auto got = storage::read_root(x, region, region, ctx, nullptr);
      ASSERT_THAT(got, IsOk());
      EXPECT_THAT(values_i32(*got, region), ElementsAreArray(expected)) << "depth " << depth;
      evaluations[depth != c.depth] = storage::shared_read_stats(ctx).evaluations;
      // A few per node: a kept box that a region asked once joined may cross a wrap, splitting a
      // roll's read of it in two.
      EXPECT_LE(evaluations[depth != c.depth], static_cast<std::size_t>(6 * c.nodes_per_step * depth)) << "depth " << depth;
    }
    EXPECT_LE(static_cast<double>(evaluations[1]), 2.5 * static_cast<double>(evaluations[0]));
  }
}

// One chain that names its nodes three times, over a compressed array, read from several threads at
// once, each with its own context (and memo; some with a bound that holds one result), whole and
// in regions of its own: every thread gets the chain's values.
TEST(ReadMemoConcurrency, OneSharedChainReadFromThreads) {
  const std::vector<std::uint64_t> shape = {6, 5};
  auto x = compact_iota(shape, {2, 2});
  U32 want = iota_u32(30);
  for (int i = 0; i < 40; ++i) {
    x = arith(kAddRow, x, arith(kMulRow, x, x));
    for (std::uint32_t& v : want) v += v * v;
  }
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        ReadContext ctx;
        if (t % 2 == 1) storage::set_kept_results_bound(ctx, 512);
        EXPECT_THAT(read_all(x, ctx), ElementsAreArray(want));
        const std::vector<IndexRange> region = {{t % 3, 6}, {1, 5 - t % 2}};
        std::vector<std::int32_t> part;
        for (std::uint64_t i = region[0].begin; i < region[0].end; ++i) {
          for (std::uint64_t j = region[1].begin; j < region[1].end; ++j) {
            part.push_back(static_cast<std::int32_t>(want[i * 5 + j]));
          }
        }
        EXPECT_THAT(root_i32(x, region, ctx), ElementsAreArray(part));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kol::testing
