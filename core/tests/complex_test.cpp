/*
 * Checks that the nodes for the real and the imaginary part hand over each component of a complex
 * array with its bits unchanged. One helper builds both nodes over the same strided source, reads
 * them back with several steps and compares bit by bit, once per component type. The other tests
 * pin which kinds have such a node, the node names, and a read of an inner region of a
 * three-dimensional array.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/complex/complex.h"

namespace kol {
namespace {

using ops::complex::ImaginaryKernel;
using ops::complex::kRow;
using ops::complex::RealKernel;
using testing::of_kind;
using storage::ArrayStorageAny;
using testing::edge_values;
using testing::read_all;
using testing::same_bits;
using testing::strided_array;

// Each component of every edge value (signalling NaNs with payloads, -0.0, subnormals) comes out
// with its exact bits, in the four loop variants and over runs around each group size.
template <class F>
void check_components(std::size_t block) {
  const auto edges = edge_values<Complex<F>>();
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, block - 1, block, block + 1,
                        edges.size()}) {
    std::vector<Complex<F>> values;
    // Steps of 7 spread short runs over the table. With n equal to its size each entry comes up
    // once, provided the size is no multiple of 7.
    for (std::size_t k = 0; k < n; ++k) values.push_back(edges[(k * 7 + n) % edges.size()]);
    for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1, 0}, {1, 2}, {3, 0}, {2, 3}}) {
      SCOPED_TRACE(::testing::Message() << n << " elements, steps " << in_step << "/" << out_step);
      const ArrayStorageAny src = strided_array(values, in_step);
      const ArrayStorageAny re = of_kind<Complex<F>>(kRow<RealKernel>)(src);
      const ArrayStorageAny im = of_kind<Complex<F>>(kRow<ImaginaryKernel>)(src);
      EXPECT_EQ(re.dtype(), Ty<F>::dtype());
      EXPECT_EQ(im.dtype(), Ty<F>::dtype());
      const auto got_re = read_all<F>(re, out_step);
      const auto got_im = read_all<F>(im, out_step);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_TRUE(same_bits(got_re[k], values[k].re)) << "real part of element " << k;
        ASSERT_TRUE(same_bits(got_im[k], values[k].im)) << "imaginary part of element " << k;
      }
    }
  }
}

TEST(ComplexPartsTest, BitExactInEveryVariant) {
  // Both counts make 128 bytes of complex input: 16 elements of 8 bytes, 8 of 16.
  check_components<float>(16);
  check_components<double>(8);
}

TEST(ComplexPartsTest, KindsWithANode) {
  EXPECT_EQ(testing::row_kinds(kRow<RealKernel>), "Complex<f32> Complex<f64>");
  EXPECT_EQ(testing::row_kinds(kRow<ImaginaryKernel>), "Complex<f32> Complex<f64>");
}

TEST(ComplexPartsTest, SubRegionOfThreeDims) {
  std::vector<Complex<double>> values;
  for (int k = 0; k < 24; ++k) values.push_back({double(k), -double(k) - 0.5});
  const ArrayStorageAny src = testing::plain_array(values, {2, 3, 4});
  const ArrayStorageAny re = of_kind<Complex<double>>(kRow<RealKernel>)(src);
  EXPECT_EQ(re.storage().info().name(), "Real");
  EXPECT_EQ(of_kind<Complex<double>>(kRow<ImaginaryKernel>)(src).storage().info().name(), "Imaginary");
  EXPECT_EQ(std::vector<std::uint64_t>(re.shape().begin(), re.shape().end()), (std::vector<std::uint64_t>{2, 3, 4}));
  ReadContext ctx;
  const IndexRange region[] = {{1, 2}, {1, 3}, {2, 4}};
  auto buf = re.read_data(region, ctx, nullptr);
  ASSERT_TRUE(buf.has_value());
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t i = 0; i < 2; ++i) {
      double v;
      // Strides are in bytes. The first dimension has extent one here, so its stride is not
      // needed.
      std::memcpy(&v, buf->data().data() + j * buf->strides()[1] + i * buf->strides()[2], sizeof v);
      // The region starts at (1, 1, 2), and the real part is the element's C-order index. For j =
      // 1 and i = 1 that is 12 + 8 + 3 = 23.
      EXPECT_EQ(v, double(12 + (1 + j) * 4 + 2 + i));
    }
  }
}

}  // namespace
}  // namespace kol
