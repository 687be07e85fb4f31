#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/logical1/logical1.h"

namespace kol {
namespace {

using ops::logical1::IsFiniteKernel;
using ops::logical1::IsInfiniteKernel;
using ops::logical1::IsNanKernel;
using ops::logical1::kRow;
using testing::of_kind;
using storage::ArrayStorageAny;
using testing::read_all;
using testing::strided_array;

struct Tests {
  std::vector<std::uint8_t> nan, finite, infinite;
};

// The three tests of `values`, read through the loop variant that `in_step` and `out_step` select
// (1 and 0: both contiguous), as raw result bytes.
template <class T>
Tests classify(const std::vector<T>& values, std::size_t in_step = 1, std::size_t out_step = 0) {
  const ArrayStorageAny src = strided_array(values, in_step);
  auto bytes = [&](const ArrayStorageAny& node) {
    EXPECT_EQ(node.dtype(), Dtype::new_scalar(ScalarKind::Bool));
    std::vector<std::uint8_t> out;
    for (Bool b : read_all<Bool>(node, out_step)) out.push_back(b.byte);
    return out;
  };
  return {bytes(of_kind<T>(kRow<IsNanKernel>)(src)), bytes(of_kind<T>(kRow<IsFiniteKernel>)(src)),
          bytes(of_kind<T>(kRow<IsInfiniteKernel>)(src))};
}

// Every f16 pattern against the IEEE classification of its exact single-precision value, in all
// four loop variants; results are the bytes 0 and 1, and exactly one test holds.
TEST(ClassifyTest, EveryHalfPattern) {
  std::vector<f16> all;
  for (std::uint32_t b = 0; b < 65536; ++b) all.push_back(f16::from_bits(static_cast<std::uint16_t>(b)));
  for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1, 0}, {1, 3}, {2, 0}, {3, 2}}) {
    SCOPED_TRACE(::testing::Message() << "in_step " << in_step << " out_step " << out_step);
    const Tests t = classify(all, in_step, out_step);
    std::size_t bad = 0;
    for (std::size_t b = 0; b < all.size(); ++b) {
      const float x = all[b].to_f32();
      const bool ok = t.nan[b] == std::isnan(x) && t.finite[b] == std::isfinite(x) &&
                      t.infinite[b] == std::isinf(x) && t.nan[b] + t.finite[b] + t.infinite[b] == 1;
      if (!ok && bad++ < 5) ADD_FAILURE() << "pattern 0x" << std::hex << b;
    }
    EXPECT_EQ(bad, 0u);
  }
}

template <class T, class Bits>
void check_table(const std::vector<std::pair<Bits, char>>& table) {
  std::vector<T> values;
  for (const auto& row : table) values.push_back(std::bit_cast<T>(row.first));
  for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1, 0}, {1, 2}, {2, 0}, {2, 3}}) {
    const Tests t = classify(values, in_step, out_step);
    for (std::size_t k = 0; k < table.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "bits 0x" << std::hex << table[k].first << " steps " << in_step << "/"
                                      << out_step);
      const char c = table[k].second;  // n: NaN, f: finite, i: infinite
      EXPECT_EQ(t.nan[k], c == 'n');
      EXPECT_EQ(t.finite[k], c == 'f');
      EXPECT_EQ(t.infinite[k], c == 'i');
    }
  }
}

TEST(ClassifyTest, SingleSpecialValues) {
  check_table<float, std::uint32_t>({
      {0x00000000, 'f'}, {0x80000000, 'f'},  // +-0
      {0x00000001, 'f'}, {0x807fffff, 'f'},  // smallest and largest (negative) subnormals
      {0x00800000, 'f'}, {0x7f7fffff, 'f'}, {0xff7fffff, 'f'}, {0x3f800000, 'f'},
      {0x7f800000, 'i'}, {0xff800000, 'i'},
      {0x7f800001, 'n'}, {0x7fbfffff, 'n'},  // signalling
      {0x7fc00000, 'n'}, {0xffc00000, 'n'}, {0x7fc00123, 'n'}, {0xffffffff, 'n'},
  });
}

TEST(ClassifyTest, DoubleSpecialValues) {
  check_table<double, std::uint64_t>({
      {0x0000000000000000, 'f'}, {0x8000000000000000, 'f'},
      {0x0000000000000001, 'f'}, {0x000fffffffffffff, 'f'}, {0x800fffffffffffff, 'f'},
      {0x0010000000000000, 'f'}, {0x7fefffffffffffff, 'f'}, {0xffefffffffffffff, 'f'},
      {0x7ff0000000000000, 'i'}, {0xfff0000000000000, 'i'},
      {0x7ff0000000000001, 'n'}, {0x7ff7ffffffffffff, 'n'},  // signalling
      {0x7ff8000000000000, 'n'}, {0xfff8000000000000, 'n'}, {0x7ff8000000000abc, 'n'}, {0xffffffffffffffff, 'n'},
  });
}

// Random f64 patterns, half of them with the exponent field all ones (infinities and NaNs whose
// mantissa bits sit in either word), against the C library's classification.
TEST(ClassifyTest, RandomDoublePatterns) {
  std::mt19937_64 rng(11);
  std::vector<double> values;
  for (int k = 0; k < 4096; ++k) {
    std::uint64_t b = rng();
    if (k % 2 == 0) b |= 0x7ff0000000000000u;
    if (k % 8 == 0) b &= 0xfff00000ffffffffu;  // mantissa only in the low word
    if (k % 16 == 0) b &= 0xffffffff00000000u;  // mantissa only in the high word
    if (k % 64 == 0) b &= 0xfff0000000000000u;  // an infinity
    values.push_back(std::bit_cast<double>(b));
  }
  for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1, 0}, {2, 3}}) {
    const Tests t = classify(values, in_step, out_step);
    for (std::size_t k = 0; k < values.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(values[k]));
      ASSERT_EQ(t.nan[k], std::isnan(values[k]));
      ASSERT_EQ(t.finite[k], std::isfinite(values[k]));
      ASSERT_EQ(t.infinite[k], std::isinf(values[k]));
    }
  }
}

// Runs around each variant's group size (4 strided; 128 input bytes contiguous), with the NaN,
// infinity and finite values at shifting positions.
template <class T>
void check_run_lengths(std::size_t block) {
  using L = std::numeric_limits<float>;
  const float pool[] = {1.0f, L::quiet_NaN(), L::infinity(), -0.0f, -L::infinity(), L::denorm_min()};
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, block - 1, block, block + 1,
                        2 * block + 3}) {
    std::vector<T> values;
    for (std::size_t k = 0; k < n; ++k) values.push_back(T(pool[(k * 5 + n) % 6]));
    for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1, 0}, {1, 2}, {2, 0}, {2, 2}}) {
      const Tests t = classify(values, in_step, out_step);
      for (std::size_t k = 0; k < n; ++k) {
        const float x = static_cast<float>(values[k]);
        ASSERT_EQ(t.nan[k], std::isnan(x)) << n << " elements, element " << k;
        ASSERT_EQ(t.infinite[k], std::isinf(x)) << n << " elements, element " << k;
        ASSERT_EQ(t.finite[k], std::isfinite(x)) << n << " elements, element " << k;
      }
    }
  }
}

TEST(ClassifyTest, RunLengthsAroundEachGroup) {
  check_run_lengths<f16>(64);
  check_run_lengths<float>(32);
  check_run_lengths<double>(16);
}

// The three float types exactly: no integer or bool operand reaches a float overload by conversion.
TEST(ClassifyTest, KindsWithANode) {
  EXPECT_EQ(testing::row_kinds(kRow<IsNanKernel>), "f16 f32 f64");
  EXPECT_EQ(testing::row_kinds(kRow<IsFiniteKernel>), "f16 f32 f64");
  EXPECT_EQ(testing::row_kinds(kRow<IsInfiniteKernel>), "f16 f32 f64");
}

TEST(ClassifyTest, NodeAnswers) {
  const ArrayStorageAny src = testing::plain_array<float>(std::vector<float>(6, 1.0f), {2, 3});
  const ArrayStorageAny nodes[] = {of_kind<float>(kRow<IsNanKernel>)(src), of_kind<float>(kRow<IsFiniteKernel>)(src),
                                   of_kind<float>(kRow<IsInfiniteKernel>)(src)};
  const char* names[] = {"IsNan", "IsFinite", "IsInfinite"};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto info = nodes[k].storage().info();
    EXPECT_EQ(info.name(), names[k]);
    ASSERT_EQ(info.children().size(), 1u);
    EXPECT_EQ(info.children()[0]->info().name(), "IntoType");
    EXPECT_EQ(std::vector<std::uint64_t>(nodes[k].shape().begin(), nodes[k].shape().end()),
              (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(nodes[k].spec().dynamic().cost, src.spec().dynamic().cost + 1.0f);
  }
}

}  // namespace
}  // namespace kol
