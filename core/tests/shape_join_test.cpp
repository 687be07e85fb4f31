/*
 * Checks the two ways of joining arrays: along an existing dim, where extents add up, and along a
 * new dim, where each input is one index. Every input element carries its input number in its
 * value, so an oracle can work out the expected value from a view index alone and a read from the
 * wrong input shows up. The same shapes are run with inputs in memory and compressed. Further
 * tests put a log on each of 40 inputs to confirm that a read touches the overlapping inputs and
 * no others, and the error tests fix which check wins when several would fail.
 */
#include "kol/ops/shape/join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kol/ops/shape/broadcast.h"
#include "kol/storage/plain.h"
#include "shape_test_util.h"
#include "storage_test_util.h"
#include "test_util.h"

namespace kol::testing {
namespace {

using ops::shape::Concatenate;
using ops::shape::Stack;
using ::testing::ElementsAre;

std::vector<std::uint64_t> vec(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }

// An i32 iota of `shape` plus tag * 100000: the oracles know which input an element came from.
storage::ArrayStorageAny tagged(std::vector<std::uint64_t> shape, std::int32_t tag) {
  // Starting at 1 gives a 0-d shape its single element, and an extent of 0 gives an empty vector.
  std::uint64_t n = 1;
  for (std::uint64_t e : shape) n *= e;
  std::vector<std::int32_t> v(n);
  // Element [1, 2] of a [2, 3] input with tag 2 holds 200005. Values of different inputs stay
  // apart as long as an input has no more than 100000 elements.
  for (std::uint64_t i = 0; i < n; ++i) v[i] = tag * 100000 + static_cast<std::int32_t>(i);
  return plain_array<std::int32_t>(std::move(v), std::move(shape));
}

// The same compressed in blocks of 2 along every dim (of the extent where it is less, 1 along an
// empty one), so that a read of it is planned.
storage::ArrayStorageAny compact_tagged(std::vector<std::uint64_t> shape, std::int32_t tag) {
  std::vector<std::uint32_t> block;
  for (const std::uint64_t e : shape) block.push_back(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(e, 1, 2)));
  storage::ArrayParams p;
  EXPECT_TRUE(p.set_block_shape(block).has_value());
  ReadContext ctx;
  auto c = array::Array(tagged(std::move(shape), tag)).compact_with(std::move(p), ctx);
  // The function returns a value, so the fatal ASSERT macros cannot be used here. The error text
  // is streamed only when the check fails, which is the only time an error exists.
  EXPECT_TRUE(c.has_value()) << c.error().debug();
  return c->storage();
}

// Tagged inputs in memory or compressed.
storage::ArrayStorageAny input(bool compressed, std::vector<std::uint64_t> shape, std::int32_t tag) {
  return compressed ? compact_tagged(std::move(shape), tag) : tagged(std::move(shape), tag);
}

// Copies bytes because `out` is a byte span with no promise of i32 alignment. It must hold at
// least 4 bytes.
void put_i32(std::span<std::byte> out, std::uint64_t v) {
  const auto x = static_cast<std::int32_t>(v);
  std::memcpy(out.data(), &x, 4);
}

// Element of a concatenation of tagged inputs (tag = input index).
ElementOracle concat_oracle(const Concatenate& c) {
  // Offsets and shapes are copied, so the returned oracle keeps no reference to the view.
  std::vector<std::uint64_t> offsets(c.offsets().begin(), c.offsets().end());
  std::vector<std::vector<std::uint64_t>> shapes;
  for (const array::Array& a : c.inputs()) shapes.push_back(vec(a.shape()));
  const std::size_t dim = c.dim();
  return [=](std::span<const std::uint64_t> i, std::span<std::byte> out) {
    // offsets[k] is where input k ends, so the search stops at the first input ending beyond the
    // index. Using <= steps over empty inputs: with extents 2, 0, 4 the offsets are 2, 2, 6, and
    // index 2 lands on input 2, not on the empty input 1. The loop ends because a valid index is
    // below the last offset.
    std::size_t k = 0;
    while (offsets[k] <= i[dim]) ++k;
    const std::uint64_t start = k == 0 ? 0 : offsets[k - 1];
    std::uint64_t lin = 0;
    // Linearizes the index in the shape of input k, with the joined dim counted from that input's
    // start. For inputs [3, 2], [3, 0], [3, 4] joined at dim 1, view index [1, 3] gives 1 * 4 + (3
    // - 2) = 5 in input 2, so the value is 200005.
    for (std::size_t d = 0; d < i.size(); ++d) lin = lin * shapes[k][d] + (d == dim ? i[d] - start : i[d]);
    put_i32(out, k * 100000 + lin);
  };
}

ElementOracle stack_oracle(std::vector<std::uint64_t> input_shape, std::size_t dim) {
  return [=](std::span<const std::uint64_t> i, std::span<std::byte> out) {
    std::uint64_t lin = 0;
    // `d` walks the view's dims and `e` the input's, which lack the stacked one, so `e` advances
    // only when `d` is not skipped. For input [3, 4] stacked at dim 1, view index [2, 3, 1] gives
    // 2 * 4 + 1 = 9 from input 3, hence 300009.
    for (std::size_t d = 0, e = 0; d < i.size(); ++d) {
      if (d == dim) continue;
      lin = lin * input_shape[e++] + i[d];
    }
    put_i32(out, i[dim] * 100000 + lin);
  };
}

std::vector<array::Array> arrays(std::vector<storage::ArrayStorageAny> s) {
  std::vector<array::Array> a;
  for (auto& x : s) a.emplace_back(std::move(x));
  return a;
}

TEST(ConcatenateTest, ShapeOffsetsAndErrors) {
  auto c = Concatenate::make(arrays({tagged({2, 3}, 0), tagged({4, 3}, 1)}), 0);
  ASSERT_THAT(c, IsOk());
  EXPECT_THAT(c->shape(), ElementsAre(6, 3));
  // Each offset is the running end of an input, 2 and then 2 + 4, so the last one equals the
  // joined extent.
  EXPECT_THAT(c->offsets(), ElementsAre(2, 6));
  EXPECT_EQ(c->info().name(), "Concatenate");
  EXPECT_THAT(c->info().children(), ElementsAre(&c->inputs()[0].storage(), &c->inputs()[1].storage()));
  EXPECT_EQ(c->spec().flags(), 0);

  auto destroyed = std::make_shared<int>(0);
  const auto in = [&](DimDyn shape) { return array::Array(storage::ArrayStorageAny::make(iota_i32(shape, destroyed))); };
  const auto f64 = [&](DimDyn shape) {
    return array::Array(storage::ArrayStorageAny::make(
        VecStorage(Dtype::new_scalar(ScalarKind::F64), shape, std::vector<std::byte>(shape.size() * 8),
                   storage::SPEC_FLAG_DIRECT, destroyed)));
  };
  struct Case {
    std::vector<array::Array> inputs;
    std::size_t dim;
    ErrorKind kind;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({{}, 0, ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays"});
  cases.push_back({{in({2, 3})}, 2, ErrorKind::InvalidShapeOperation, "concat dim 2 out of bounds for arrays with ndim 2"});
  // A 0-d array has no dim to join along, so even dim 0 is out of bounds. Stack accepts such
  // inputs, as it creates the dim.
  cases.push_back({{in({})}, 0, ErrorKind::InvalidShapeOperation, "concat dim 0 out of bounds for arrays with ndim 0"});
  cases.push_back({{in({2, 3}), in({2, 4})}, 0, ErrorKind::InvalidShapeOperation,
                   "cannot stack arrays of different shapes: [2, 3] != [2, 4]"});
  cases.push_back({{in({2, 3}), in({3, 3})}, 1, ErrorKind::InvalidShapeOperation,
                   "cannot stack arrays of different shapes: [2, 3] != [3, 3]"});
  // The left shape in the message is the one accumulated so far: the first two inputs have already
  // joined to 2 + 1 = 3 rows when the third is compared.
  cases.push_back({{in({2, 3}), in({1, 3}), in({3})}, 0, ErrorKind::InvalidShapeOperation,
                   "cannot stack arrays of different shapes: [3, 3] != [3]"});
  // The dtype mismatch of the second input is reported, although the third has a wrong shape as
  // well.
  cases.push_back({{in({2, 3}), f64({2, 3}), in({2, 4})}, 0, ErrorKind::UnsupportedDtype,
                   "cannot stack arrays of different dtypes: i32 != f64"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(Concatenate::make(std::move(c.inputs), c.dim), IsError(c.kind, c.message));
  }
  // Drops whatever the cases still hold before counting. The list has 1 + 1 + 2 + 2 + 3 + 3 = 12
  // inputs, and each must be destroyed once.
  cases.clear();
  EXPECT_EQ(*destroyed, 12);
}

TEST(ConcatenateTest, ExtentSumsNeverWrap) {
  // Broadcast bytes of 2^63 and 2^63 - 1 fit 64 bits together; 2^63 twice does not.
  const std::uint64_t half = std::uint64_t{1} << 63;
  // Broadcasting one byte gives these extents without allocating them, and the item size of 1
  // keeps a single input within the 64-bit limit.
  const auto wide = [](std::uint64_t extent) {
    auto b = ops::shape::Broadcast<storage::ArrayStorageAny>::make(plain_array<std::uint8_t>({1}, {1}),
                                                                    std::vector<std::uint64_t>{extent});
    EXPECT_THAT(b, IsOk());
    return array::Array(storage::ArrayStorageAny::make(std::move(*b)));
  };
  auto c = Concatenate::make({wide(half), wide(half - 1)}, 0);
  ASSERT_THAT(c, IsOk());
  // 2^63 + (2^63 - 1) is exactly the largest 64-bit value, so it must be accepted.
  EXPECT_THAT(c->offsets(), ElementsAre(half, UINT64_MAX));
  // The true sum is 2^64. A wrapped sum would be 0 and look like a valid empty array; the error
  // shows the extent held at the 64-bit maximum instead.
  EXPECT_THAT(Concatenate::make({wide(half), wide(half)}, 0),
              IsError(ErrorKind::InvalidShapeOperation,
                      "shape has overflowed u64 product with itemsize 1: [18446744073709551615]"));
}

TEST(ConcatenateTest, Conformance) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> shapes;
    std::size_t dim;
  };
  const Case cases[] = {
      {"rows", {{2, 3}, {4, 3}, {1, 3}}, 0},
      {"columns, an empty input", {{3, 2}, {3, 0}, {3, 4}}, 1},
      {"middle dim", {{2, 1, 3}, {2, 3, 3}}, 1},
      {"one input", {{3, 2}}, 0},
      {"all empty", {{0, 2}, {0, 2}}, 0},
  };
  for (const bool compressed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", compressed" : ", in memory"));
      std::vector<storage::ArrayStorageAny> in;
      // The tag must equal the position in the list, since the oracle derives it from the input it
      // finds.
      for (std::size_t k = 0; k < c.shapes.size(); ++k) in.push_back(input(compressed, c.shapes[k], static_cast<std::int32_t>(k)));
      auto v = Concatenate::make(arrays(in), c.dim);
      ASSERT_THAT(v, IsOk());
      check_storage_conformance(*v, concat_oracle(*v));
    }
  }
}

// 40 inputs of extents 0 to 3 along the joined dim: every sub-region read equals the oracle and
// reads exactly the inputs it overlaps (an empty input inside the range is called with an empty
// part), each once, into the caller's memory.
TEST(ConcatenateTest, FortyInputsReadOnlyWhereTheRegionOverlaps) {
  std::vector<std::shared_ptr<CountingStorage::Log>> logs(40);
  std::vector<storage::ArrayStorageAny> in;
  // Extents repeat 0, 1, 2, 3, so ten inputs are empty and the total is 10 * 6 = 60 rows.
  for (std::int32_t k = 0; k < 40; ++k) in.push_back(counted(tagged({static_cast<std::uint64_t>(k % 4), 3}, k), logs[k]));
  auto c = Concatenate::make(arrays(in), 0);
  ASSERT_THAT(c, IsOk());
  const std::uint64_t total = c->shape()[0];
  EXPECT_EQ(total, 60u);
  const ElementOracle oracle = concat_oracle(*c);
  conformance_detail::Checker check(*c, oracle);
  for (std::uint64_t b = 0; b <= total; b += 7) {
    // From each start this takes an empty window, a single row, two middle lengths and everything
    // to the end. Windows past the end are skipped below.
    for (std::uint64_t e : {b, b + 1, b + 5, b + 23, total}) {
      if (e > total || e < b) continue;
      // Logs are emptied for each window, so the counts below belong to one read.
      for (auto& l : logs) l->reads.clear();
      const std::vector<IndexRange> region = {{b, e}, {1, 3}};
      SCOPED_TRACE(conformance_detail::region_string(region));
      ASSERT_TRUE(check.read_into(region, conformance_detail::OutLayout::Padded, "window"));
      for (std::size_t k = 0; k < 40; ++k) {
        const std::uint64_t start = k == 0 ? 0 : c->offsets()[k - 1];
        const std::uint64_t end = c->offsets()[k];
        // The b < e test matters for an empty window inside an input: b = e = 14 falls in input
        // 10, which covers [13, 15), and would otherwise count as overlapping. An empty input
        // overlaps only strictly inside the window: input 4 sits at 6 and is read for [0, 23),
        // while input 0 sits at the edge 0 and is not.
        const bool overlaps = b < e && start < e && end > b;
        EXPECT_EQ(logs[k]->reads.size(), overlaps ? 1u : 0u) << "input " << k;
        if (overlaps) {
          EXPECT_TRUE(logs[k]->reads[0].had_out);
          // The window is cut to the input and counted from its start. Window [14, 19) asks input
          // 10, covering [13, 15), for [1, 2).
          EXPECT_THAT(logs[k]->reads[0].region[0],
                      (IndexRange{std::max(b, start) - start, std::min(end, e) - start}));
        }
      }
    }
  }
  check_storage_conformance(*c, oracle);
}

TEST(StackTest, ShapeSpecAndErrors) {
  auto s = Stack::make(arrays({tagged({3}, 0), tagged({3}, 1)}), 1);
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(s->shape(), ElementsAre(3, 2));
  EXPECT_THAT(Stack::make(arrays({tagged({}, 0), tagged({}, 1), tagged({}, 2)}), 0)->shape(), ElementsAre(3));

  auto c = compact_iota({4, 6}, {2, 3});
  // The same storage is used for both inputs, which is allowed. The new dim gets block extent 1,
  // weight 0 and a clear fixed bit, and the inputs' own values move around it.
  auto t = Stack::make(arrays({c, c}), 1);
  ASSERT_THAT(t, IsOk());
  EXPECT_THAT(t->spec().block_shape(), ElementsAre(2, 1, 3));
  EXPECT_THAT(t->spec().weights(), ElementsAre(c.spec().weights()[0], 0, c.spec().weights()[1]));
  EXPECT_FALSE(t->spec().fixed_dims().get(1));
  EXPECT_THAT(t->spec().layout_order(), ElementsAre(0, 1, 2));
  EXPECT_EQ(t->info().name(), "Stack");
  EXPECT_EQ(t->spec().flags(), 0);

  const auto in = [](DimDyn shape) { return array::Array(storage::ArrayStorageAny::make(iota_i32(shape))); };
  struct Case {
    std::vector<array::Array> inputs;
    std::size_t dim;
    ErrorKind kind;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({{}, 0, ErrorKind::InvalidShapeOperation, "cannot stack zero arrays"});
  // The new dim may equal the inputs' ndim, which places it last, as with the [3, 2] result above.
  // For 1-d inputs, 2 is therefore the first value refused.
  cases.push_back({{in({3})}, 2, ErrorKind::InvalidShapeOperation, "dim out of bounds: dim 2 >= array ndim 1"});
  cases.push_back({{in({2, 3}), in({3, 2})}, 0, ErrorKind::InvalidShapeOperation,
                   "cannot stack arrays of different shapes: [2, 3] != [3, 2]"});
  // Mismatches are reported before a bad dim.
  cases.push_back({{in({2, 3}), in({2})}, 9, ErrorKind::InvalidShapeOperation,
                   "cannot stack arrays of different shapes: [2, 3] != [2]"});
  // Eight dims are valid for an input, but the stacked dim would be the ninth.
  cases.push_back({{in({1, 1, 1, 1, 1, 1, 1, 1})}, 0, ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"});
  for (Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_THAT(Stack::make(std::move(k.inputs), k.dim), IsError(k.kind, k.message));
  }
}

TEST(StackTest, LayoutOrderOfTheNewDim) {
  // An operand preferring dim 1 outermost ([1, 0]) stacked at dim 0 gives [0, 2, 1].
  auto s = Stack::make(arrays({plain_column_major_2x3()}), 0);
  ASSERT_THAT(s, IsOk());
  // The new dim 0 shifts the operand's dims up by one, so its order [1, 0] becomes [2, 1] behind
  // the new dim.
  EXPECT_THAT(s->spec().layout_order(), ElementsAre(0, 2, 1));
}

TEST(StackTest, Conformance) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::size_t count, dim;
  };
  // The new dim is tried at each position. For 0-d inputs it is the only dim, and for empty inputs
  // the view has two entries along it but still no elements.
  const Case cases[] = {
      {"new first dim", {3, 4}, 3, 0}, {"new middle dim", {3, 4}, 4, 1}, {"new last dim", {2, 5}, 2, 2},
      {"0-d inputs", {}, 5, 0},       {"empty inputs", {0, 3}, 2, 1},
  };
  for (const bool compressed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", compressed" : ", in memory"));
      std::vector<storage::ArrayStorageAny> in;
      for (std::size_t k = 0; k < c.count; ++k) in.push_back(input(compressed, c.shape, static_cast<std::int32_t>(k)));
      auto v = Stack::make(arrays(in), c.dim);
      ASSERT_THAT(v, IsOk());
      check_storage_conformance(*v, stack_oracle(c.shape, c.dim));
    }
  }
}

TEST(StackTest, ReadsOnlyTheSelectedInputs) {
  std::vector<std::shared_ptr<CountingStorage::Log>> logs(40);
  std::vector<storage::ArrayStorageAny> in;
  for (std::int32_t k = 0; k < 40; ++k) in.push_back(counted(tagged({2, 3}, k), logs[k]));
  auto s = Stack::make(arrays(in), 1);
  ASSERT_THAT(s, IsOk());
  const ElementOracle oracle = stack_oracle({2, 3}, 1);
  conformance_detail::Checker check(*s, oracle);
  // The middle range selects inputs 17 to 20 of the [2, 40, 3] view. The other two ranges apply
  // within each of them.
  const std::vector<IndexRange> region = {{0, 2}, {17, 21}, {1, 2}};
  ASSERT_TRUE(check.read_into(region, conformance_detail::OutLayout::Contiguous, "window"));
  for (std::size_t k = 0; k < 40; ++k) {
    EXPECT_EQ(logs[k]->reads.size(), k >= 17 && k < 21 ? 1u : 0u) << "input " << k;
  }
  // An input is read without the stacked dim, so its region has two ranges where the view's has
  // three.
  EXPECT_THAT(logs[18]->reads[0].region, ElementsAre(IndexRange{0, 2}, IndexRange{1, 2}));
}

}  // namespace
}  // namespace kol::testing
