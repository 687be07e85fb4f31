// The elementwise machinery on its own: what a kernel accepts (checked at compile time), a unary
// node with a kernel that holds data, and a unary node held directly inside another (one pass
// over one input buffer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/cast/cast.h"
#include "kol/ops/element_class.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op1.h"
#include "test_util.h"

namespace kol {
namespace {

using storage::ArrayStorageAny;
using testing::plain_array;

// ---- what a kernel accepts ----

// The kinds `K` accepts on `N` operands of the kind, in kind order (i8 i16 i32 i64 u8 u16 u32 u64
// f16 f32 f64 c64 c128 bool), 'x' where it does.
template <class K, std::size_t N = 1>
constexpr std::array<char, kNumScalarKinds + 1> accepted() {
  std::array<char, kNumScalarKinds + 1> grid{};
  const auto row = make_kind_table([](auto ty) {
    using T = typename decltype(ty)::type;
    if constexpr (N == 1) return ops::Accepts<K, T>;
    else return ops::Accepts<K, T, T>;
  });
  for (std::size_t k = 0; k < kNumScalarKinds; ++k) grid[k] = row[k] ? 'x' : '-';
  return grid;
}
constexpr bool grid_is(const std::array<char, kNumScalarKinds + 1>& grid, std::string_view want) {
  return std::string_view(grid.data(), kNumScalarKinds) == want;
}

// Every integer kind, f16 (through float) and f32 convert into a plain `double` parameter, and bool
// into either: none of them is taken.
struct DoubleOnly {
  static constexpr ops::NodeName kName = "DoubleOnly";
  double operator()(double x) const { return x; }
};
struct FloatAndDouble {
  float operator()(float x) const { return x; }
  double operator()(double x) const { return x; }
};
struct ByConstReference {
  double operator()(const double& x) const noexcept { return x; }
};
struct IntegersByTemplate {
  template <ops::Integer T>
  T operator()(T x) const {
    return x;
  }
};
struct DoublePair {
  double operator()(double a, double b) const { return a + b; }
};
// A second operand of one fixed type, beside a deduced first one.
struct WithAmount {
  template <ops::Integer T>
  T operator()(T a, std::uint32_t) const {
    return a;
  }
};

static_assert(grid_is(accepted<DoubleOnly>(), "----------x---"));
static_assert(grid_is(accepted<FloatAndDouble>(), "---------xx---"));
static_assert(grid_is(accepted<ByConstReference>(), "----------x---"));
static_assert(grid_is(accepted<IntegersByTemplate>(), "xxxxxxxx------"));
static_assert(grid_is(accepted<DoublePair, 2>(), "----------x---"));
static_assert(grid_is(accepted<DoubleOnly, 2>(), "--------------"));
static_assert(ops::Accepts<WithAmount, std::int8_t, std::uint32_t>);
static_assert(!ops::Accepts<WithAmount, std::int8_t, std::uint8_t> &&
              std::is_invocable_v<const WithAmount&, std::int8_t, std::uint8_t>);
// The builder row takes the same test: one builder, for f64. (A run-time check: under the
// sanitizers a builder's address is not a constant to compare.)
TEST(KindRow, BuildsOnlyTheKindsTheKernelTakes) {
  constexpr auto row = ops::kind_row<DoubleOnly, ops::NamedNode1<DoubleOnly>::Of>();
  for (std::size_t k = 0; k < kNumScalarKinds; ++k) {
    const auto kind = static_cast<ScalarKind>(k);
    EXPECT_EQ(row[k] != nullptr, kind == ScalarKind::F64) << scalar_kind_name(kind);
  }
}

// ---- nodes ----

// A closure kernel: its factor lives in the node.
struct Scale {
  double factor;
  double operator()(double x) const { return x * factor; }
};

std::vector<double> read_f64(const storage::ArrayStorage& s, std::size_t n) {
  ReadContext ctx;
  const IndexRange region[] = {{0, n}};
  auto buf = s.read_data(region, ctx, nullptr);
  EXPECT_TRUE(buf.has_value());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&out[i], buf->data().data() + i * buf->strides()[0], 8);
  return out;
}

TEST(Op1, KernelWithStateAndItsSpec) {
  const std::size_t n = 8193;  // a full chunk, then one element
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) - 17.0;
  const ArrayStorageAny source = plain_array<double>(values, {n});
  auto view = ops::IntoTypeOf<double>::make(source);
  ASSERT_TRUE(view.has_value());
  const ops::Op1<ops::IntoTypeOf<double>, Scale> node(std::move(*view), Scale{-0.5});
  const auto got = read_f64(node, n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], values[i] * -0.5) << i;
  EXPECT_EQ(node.info().name(), "Op1");
  EXPECT_EQ(node.dtype(), Ty<double>::dtype());
  EXPECT_FLOAT_EQ(node.spec().cost(), source.spec().cost() + 1.0f);
}

TEST(Op1, NodeHeldDirectlyRunsInOnePass) {
  // cast i32 -> f64, then scale, with only the innermost source read.
  std::vector<std::int32_t> values = {-3, 0, 7, 2147483647, -2147483647 - 1, 12, 5, 1, 9};
  const ArrayStorageAny source = plain_array<std::int32_t>(values, {values.size()});
  auto view = ops::IntoTypeOf<std::int32_t>::make(source);
  ASSERT_TRUE(view.has_value());
  using Inner = ops::cast::Cast<std::int32_t, double>;
  const ops::Op1<Inner, Scale> node(Inner(std::move(*view)), Scale{0.25});
  const auto got = read_f64(node, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(got[i], static_cast<double>(values[i]) * 0.25);
  EXPECT_EQ(node.info().name(), "Op1");
  ASSERT_EQ(node.info().children().size(), 1u);
  EXPECT_EQ(node.info().children()[0]->info().name(), "Cast");
  EXPECT_FLOAT_EQ(node.spec().cost(), source.spec().cost() + 2.0f);
  EXPECT_THAT(node.shape(), ::testing::ElementsAre(values.size()));
}

}  // namespace
}  // namespace kol
