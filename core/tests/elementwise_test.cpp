// The elementwise machinery on its own: a unary node with a kernel that holds data, and a unary
// node held directly inside another (one pass over one input buffer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/cast/cast.h"
#include "kol/ops/elementwise/op1.h"
#include "test_util.h"

namespace kol {
namespace {

using storage::ArrayStorageAny;
using testing::plain_array;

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
