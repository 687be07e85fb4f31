// Shared reads within one read: decodes of one compressed operand, and nodes that a chain names
// more than once, made once per elementwise evaluation (the broadcast operand memo is tested with
// the broadcast view).
#include "kol/storage/read_memo.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/compare/compare.h"
#include "kol/ops/shape/flip.h"
#include "kol/ops/where/where.h"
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

std::vector<std::int32_t> read_i32(const storage::ArrayStorage& s, std::vector<IndexRange> region,
                                   ReadContext& ctx) {
  auto r = s.read_data(region, ctx, nullptr);
  EXPECT_THAT(r, IsOk());
  std::vector<std::int32_t> v;
  for (std::uint64_t i = region[0].begin; i < region[0].end; ++i) {
    for (std::uint64_t j = region[1].begin; j < region[1].end; ++j) {
      v.push_back(load_i32(r->data(), (i - region[0].begin) * r->strides()[0] + (j - region[1].begin) * r->strides()[1]));
    }
  }
  return v;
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
  EXPECT_EQ(*reads, 3);  // outside a memo scope every read is made as asked
  {
    const ReadContext::ReadScope memo(ctx);
    EXPECT_THAT(read_i32(chain, region, ctx), ElementsAreArray(want));
    EXPECT_EQ(*reads, 4);
    // The next evaluation decodes again: what one shared is dropped at its end.
    EXPECT_THAT(read_i32(chain, region, ctx), ElementsAreArray(want));
    EXPECT_EQ(*reads, 5);
  }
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
  const ReadContext::ReadScope memo(ctx);
  EXPECT_THAT(read_i32(*where, region, ctx), ElementsAreArray(expected(region, [](std::int32_t x) { return x; })));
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
    EXPECT_EQ(*reads, c.paths);  // outside a chain's scope every path reads
    {
      const storage::ChainReadScope scope(ctx, c.chain);
      *reads = 0;
      EXPECT_THAT(read_i32(c.chain, region, ctx), ElementsAreArray(want));
      EXPECT_EQ(*reads, 1);
      // Another region is another evaluation.
      const std::vector<IndexRange> other = {{0, 2}, {0, 5}};
      EXPECT_THAT(read_i32(c.chain, other, ctx), ElementsAreArray(expected(other, c.f)));
      EXPECT_EQ(*reads, 2);
    }
  }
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
    const storage::ChainReadScope scope(ctx, x);
    EXPECT_THAT(read_i32(x, region, ctx), ElementsAreArray(expected(region, f)));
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

U32 read_all(const storage::ArrayStorageAny& s, ReadContext& ctx) {
  std::vector<IndexRange> region;
  for (const std::uint64_t e : s.shape()) region.push_back({0, e});
  const storage::ChainReadScope scope(ctx, s);
  U32 got;
  for (const std::int32_t v : read_i32(s, region, ctx)) got.push_back(static_cast<std::uint32_t>(v));
  return got;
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
    EXPECT_THAT(read_all(x, ctx), ElementsAreArray(want));
    const storage::SharedReadStats stats = storage::shared_read_stats(ctx);
    EXPECT_EQ(stats.computed, static_cast<std::size_t>(c.depth - 1));  // each node but the root, once
    EXPECT_LE(stats.peak_entries, 2u);
  }
}

// Readers the counts do not foresee: a view reads its operand around the memo (here a flip, which
// evaluates the operand's reader again over the same region), and a read into a destination that
// comes first leaves nothing kept for the others. The work stays linear: each node is computed
// once, and a second time at most (before, a chain of 40 such steps took 2^40 evaluations).
TEST(ReadMemoTest, ReadersAroundTheMemoKeepTheWorkLinear) {
  const std::vector<std::uint64_t> shape = {6, 5};
  const auto zeros = i32_array(U32(30, 0), shape);
  const auto three = i32_array(U32(30, 3), shape);
  const auto& greater = ops::compare::kRow<ops::compare::GreaterKernel>;
  const std::size_t dim0[] = {0};
  const auto where = [&](const storage::ArrayStorageAny& c, const storage::ArrayStorageAny& x,
                         const storage::ArrayStorageAny& y) {
    auto cond = ops::IntoTypeOf<Bool>::make(arith(greater, c, zeros));
    EXPECT_TRUE(cond.has_value());
    auto w = ops::where_op::Where::make(std::move(*cond), x, y);
    EXPECT_THAT(w, IsOk());
    return storage::ArrayStorageAny::make(std::move(*w));
  };
  constexpr int kDepth = 40;
  for (const bool through_flip : {true, false}) {
    SCOPED_TRACE(through_flip ? "x = where(x > 0, x, x * 3) + flip(x)" : "x = where(a > 0, x, a) + x");
    const auto a = i32_array(iota_u32(30), shape);
    auto x = a;
    U32 want = iota_u32(30);
    for (int i = 0; i < kDepth; ++i) {
      U32 next(30);
      if (through_flip) {
        auto flipped = ops::shape::Flip::make(x, dim0);
        ASSERT_THAT(flipped, IsOk());
        x = arith(kAddRow, where(x, x, arith(kMulRow, x, three)), storage::ArrayStorageAny::make(std::move(*flipped)));
        for (std::size_t k = 0; k < 30; ++k) {
          const std::uint32_t v = want[k];
          next[k] = (static_cast<std::int32_t>(v) > 0 ? v : v * 3) + want[(5 - k / 5) * 5 + k % 5];
        }
      } else {
        x = arith(kAddRow, where(a, x, a), x);  // `x` is read into where's output first
        for (std::size_t k = 0; k < 30; ++k) next[k] = (k > 0 ? want[k] : 0) + want[k];
      }
      want = next;
    }
    ReadContext ctx;
    EXPECT_THAT(read_all(x, ctx), ElementsAreArray(want));
    EXPECT_LE(storage::shared_read_stats(ctx).computed, static_cast<std::size_t>(2 * kDepth));
  }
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
  };
  // 32 results of a whole 256 KiB region need 8 MiB; 1.5 MiB holds them for pieces of 32 KiB. A
  // bound that no piece fits computes the x_i once per path (twice), after one attempt per halving.
  for (const Case& c : {Case{"pieces", std::size_t{3} << 19, 2.0}, Case{"past the smallest piece", 1, 2.25}}) {
    SCOPED_TRACE(c.name);
    ReadContext ctx;
    storage::set_kept_results_bound(ctx, c.bound);
    *elements = 0;
    EXPECT_THAT(read_all(root, ctx), ElementsAreArray(want));
    const double per_element = static_cast<double>(*elements) / static_cast<double>(kWidth * n);
    EXPECT_GE(per_element, 1.0);
    EXPECT_LE(per_element, c.most_per_element);
    EXPECT_LE(storage::shared_read_stats(ctx).peak_bytes, c.bound);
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
        const storage::ChainReadScope scope(ctx, x);
        std::vector<std::int32_t> part;
        for (std::uint64_t i = region[0].begin; i < region[0].end; ++i) {
          for (std::uint64_t j = region[1].begin; j < region[1].end; ++j) {
            part.push_back(static_cast<std::int32_t>(want[i * 5 + j]));
          }
        }
        EXPECT_THAT(read_i32(x, region, ctx), ElementsAreArray(part));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kol::testing
