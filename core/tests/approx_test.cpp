// The tolerance test's rules as tables, per element type, read through every loop variant (both
// operands contiguous or strided, each output layout) and with a constant operand on either side:
// equality first (signed zeros, infinities), infinities otherwise false, then the absolute and the
// relative tolerance; NaN elements and NaN or negative tolerances; symmetry; f16's rounding of the
// difference; and the complex parts judged apart with their own absolute tolerances.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/approx/approx.h"

namespace kol {
namespace {

using ops::approx::ApproxEqKernel;
using ops::approx::kApproxEqRow;
using storage::ArrayStorageAny;
using testing::bytes_of;
using testing::check_loops2;
using testing::check_reads;
using testing::constant;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct Pair {
  double x, y;
  bool close;
};

// Cases that share tolerances; every pair is also checked with its operands exchanged.
struct Group {
  const char* rule;
  double rtol, atol;
  std::vector<Pair> pairs;
};

const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups = {
      {"equality needs no tolerance", 0, 0,
       {{1, 1, true}, {0.0, -0.0, true}, {kInf, kInf, true}, {-kInf, -kInf, true}, {1, 1.5, false}}},
      {"an unequal infinity is never close", 0.5, kInf,
       {{kInf, -kInf, false}, {kInf, 1e4, false}, {-kInf, 0, false}, {1, 1e4, true}}},
      {"absolute tolerance, bound included", 0, 0.5, {{1, 1.5, true}, {1, 1.625, false}, {-0.25, 0.25, true}}},
      {"relative tolerance scales the larger magnitude", 0.25, 0,
       {{4, 5, true}, {4, 5.5, false}, {-4, -5, true}, {0, 0.25, false}}},
      {"either tolerance suffices", 0.25, 1, {{4, 5.25, true}, {0, 1, true}, {0, 1.5, false}}},
      {"a NaN element is never close", kInf, kInf, {{kNan, kNan, false}, {kNan, 1, false}, {kNan, kInf, false}}},
      {"a NaN tolerance fails only its own test", kNan, 1, {{1, 2, true}, {1, 2.5, false}}},
      {"a NaN absolute tolerance leaves the relative one", 0.5, kNan, {{2, 3, true}, {2, 5, false}}},
      {"negative tolerances pass only equality", -1, -1, {{1, 1, true}, {1, 1.125, false}}},
  };
  return kGroups;
}

// Enough elements to run past the vector loop's width and leave a tail.
constexpr std::size_t kRepeat = 7;

template <class T>
void check_group(const std::vector<T>& a, const std::vector<T>& b, const std::vector<Bool>& expected,
                 ApproxEqKernel<T> kernel, const std::string& what) {
  const auto build = [&](ArrayStorageAny x, ArrayStorageAny y) { return *testing::of_kind<T>(kApproxEqRow)(x, y, kernel); };
  check_loops2(build, a, b, expected, what);
  check_loops2(build, b, a, expected, what + " exchanged");
  // A constant operand on either side, over an array of the other operand's value.
  for (std::size_t i = 0; i < a.size(); i += a.size() / kRepeat) {
    const std::vector<T> col(a.size(), b[i]);
    const std::vector<Bool> want(a.size(), expected[i]);
    const ArrayStorageAny left = *testing::of_kind<T>(kApproxEqRow)(constant(a[i], a.size()), testing::plain_array(col, {a.size()}), kernel);
    check_reads(left, 1, bytes_of(want), a.size(), what + " constant left");
    const ArrayStorageAny right = *testing::of_kind<T>(kApproxEqRow)(testing::plain_array(col, {a.size()}), constant(a[i], a.size()), kernel);
    check_reads(right, 1, bytes_of(want), a.size(), what + " constant right");
  }
}

template <class T>
class ApproxRealTest : public ::testing::Test {};
using RealTypes = ::testing::Types<f16, float, double>;
TYPED_TEST_SUITE(ApproxRealTest, RealTypes);

TYPED_TEST(ApproxRealTest, RulesInEveryLoop) {
  using T = TypeParam;
  const auto cast = [](double v) { return T(static_cast<float>(v)); };
  for (const Group& g : groups()) {
    std::vector<T> a, b;
    std::vector<Bool> expected;
    for (std::size_t r = 0; r < kRepeat; ++r) {
      for (const Pair& p : g.pairs) {
        a.push_back(cast(p.x));
        b.push_back(cast(p.y));
        expected.push_back(Bool(p.close));
      }
    }
    check_group<T>(a, b, expected, {cast(g.rtol), cast(g.atol)}, g.rule);
  }
}

TEST(ApproxTable, KindsWithANode) {
  EXPECT_EQ(testing::row_kinds(kApproxEqRow), "f16 f32 f64 Complex<f32> Complex<f64>");
}

TEST(ApproxF16, TheDifferenceIsRoundedToHalfBeforeTheTest) {
  // 2050 - 1.5 = 2048.5 in single precision, 2048 in half: within an absolute tolerance of 2048
  // only once rounded; single precision judges the same values unrounded.
  const std::vector<f16> a(kRepeat, f16(2050.0f)), b(kRepeat, f16(1.5f));
  check_group<f16>(a, b, std::vector<Bool>(kRepeat, Bool(true)), {f16(0.0f), f16(2048.0f)}, "half");
  const std::vector<float> c(kRepeat, 2050.0f), d(kRepeat, 1.5f);
  check_group<float>(c, d, std::vector<Bool>(kRepeat, Bool(false)), {0.0f, 2048.0f}, "single");
}

template <class T>
class ApproxComplexTest : public ::testing::Test {};
using ComplexTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ApproxComplexTest, ComplexTypes);

TYPED_TEST(ApproxComplexTest, PartsAreJudgedApart) {
  using C = TypeParam;
  using T = Complex<C>;
  const C nan = std::numeric_limits<C>::quiet_NaN();
  // rtol 0.25, atol_re 0.5, atol_im 0: the real parts pass on either tolerance, the imaginary
  // ones on the relative tolerance of their own magnitudes only.
  const std::vector<std::pair<T, T>> pairs = {
      {{1, 4}, {1.5, 4}}, {{1, 4}, {1.625, 4}}, {{1, 4}, {1, 5}},     {{1, 4}, {1, 5.5}},
      {{100, 0}, {1, 0}}, {{100, 1}, {100, 1.25}}, {{1, nan}, {1, nan}}, {{0, -0.0}, {-0.0, 0}},
  };
  const std::vector<bool> close = {true, false, true, false, false, true, false, true};
  std::vector<T> a, b;
  std::vector<Bool> expected;
  for (std::size_t r = 0; r < kRepeat; ++r) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      a.push_back(pairs[i].first);
      b.push_back(pairs[i].second);
      expected.push_back(Bool(close[i]));
    }
  }
  check_group<T>(a, b, expected, {C(0.5), C(0), C(0.25)}, "complex");
}

}  // namespace
}  // namespace kol
