// The clamp nodes over every element type they are built for, read through every loop variant
// (contiguous and strided input, each output layout), against a reference that orders values in
// a wider domain (integers as 128-bit, floats and halves as double): each of the three bound
// forms over the type's edge values. The pinned rules as a table: an element equal to a bound
// keeps its own bits (signed zeros), a NaN element passes unchanged, a NaN bound drops its own
// test, and a bool element is read as its truth value and written as 0 or 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/clamp/clamp.h"

namespace kol {
namespace {

using ops::clamp::ClampBounds;
using ops::clamp::kClampRow;
using storage::ArrayStorageAny;
using testing::bytes_of;
using testing::check_loops;
using testing::edge_values;

// The value on a common, wider scale; NaN for NaNs.
template <class T>
long double wide(T x) {
  if constexpr (std::is_same_v<T, Bool>) {
    return x.value() ? 1 : 0;
  } else if constexpr (std::is_same_v<T, f16>) {
    return static_cast<long double>(x.to_f32());
  } else {
    return static_cast<long double>(x);
  }
}

template <class T>
bool lt(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<__int128>(a) < static_cast<__int128>(b);  // exact for every width and sign
  } else {
    return wide(a) < wide(b);
  }
}

// The element the reference keeps: bit for bit, a bool as its truth value.
template <class T>
T kept(T x) {
  if constexpr (std::is_same_v<T, Bool>) return Bool(x.value());
  return x;
}

template <class T>
T reference(T x, std::optional<T> min, std::optional<T> max) {
  if (min && lt(x, *min)) return *min;
  if (max && lt(*max, x)) return *max;
  return kept(x);
}

template <class T>
void check_clamp(const std::vector<T>& input, std::optional<T> min, std::optional<T> max,
                 const std::vector<T>& expected, const std::string& what) {
  const auto build = [&](ArrayStorageAny s) -> std::optional<ArrayStorageAny> { return testing::of_kind<T>(kClampRow)(s, ClampBounds<T>{min, max}); };
  check_loops(build, Ty<T>::dtype(), sizeof(T), bytes_of(input), bytes_of(expected), input.size(), what);
}

template <class T>
class ClampTest : public ::testing::Test {};
using ClampTypes = ::testing::Types<Bool, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                                    std::int32_t, std::uint64_t, std::int64_t, f16, float, double>;
TYPED_TEST_SUITE(ClampTest, ClampTypes);

TYPED_TEST(ClampTest, EveryBoundFormOverTheEdgeValues) {
  using T = TypeParam;
  const std::vector<T> values = edge_values<T>();
  // Every ordered pair of non-NaN edge values as bounds would be slow; a spread of them suffices.
  std::vector<T> bounds;
  for (const T& v : values) {
    if (!std::isnan(static_cast<double>(wide(v)))) bounds.push_back(v);
  }
  for (std::size_t i = 0; i < bounds.size(); i += 3) {
    for (std::size_t j = 0; j < bounds.size(); j += 2) {
      const T lo = bounds[i], hi = bounds[j];
      if (lt(hi, lo)) continue;  // the caller checks the order
      const std::string what = "bounds " + std::to_string(i) + "," + std::to_string(j);
      for (const auto& [min, max] : {std::pair<std::optional<T>, std::optional<T>>{lo, hi}, {lo, std::nullopt},
                                     {std::nullopt, hi}}) {
        std::vector<T> expected;
        for (const T& x : values) expected.push_back(reference<T>(x, min, max));
        check_clamp<T>(values, min, max, expected, what);
      }
    }
  }
}

template <class T>
class ClampFloatTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<f16, float, double>;
TYPED_TEST_SUITE(ClampFloatTest, FloatTypes);

TYPED_TEST(ClampFloatTest, PinnedRules) {
  using T = TypeParam;
  const T nan = T(std::numeric_limits<float>::quiet_NaN());
  const T pz = T(0.0f), nz = T(-0.0f), one = T(1.0f), two = T(2.0f), three = T(3.0f);
  struct Case {
    const char* rule;
    std::optional<T> min, max;
    std::vector<T> input, expected;
  };
  const std::vector<Case> cases = {
      {"an element equal to a bound keeps its bits", pz, pz, {nz, pz}, {nz, pz}},
      {"a lower bound of -0 keeps +0", nz, std::nullopt, {pz, nz}, {pz, nz}},
      {"a NaN element passes", one, two, {nan, three, pz}, {nan, two, one}},
      {"a NaN lower bound drops its test", nan, two, {pz, three}, {pz, two}},
      {"a NaN upper bound drops its test", one, nan, {pz, three}, {one, three}},
      {"NaN bounds pass everything", nan, nan, {pz, three, nan}, {pz, three, nan}},
  };
  for (const Case& c : cases) {
    // Repeated past the vector width, with a tail.
    std::vector<T> input, expected;
    for (int r = 0; r < 9; ++r) {
      input.insert(input.end(), c.input.begin(), c.input.end());
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    }
    check_clamp<T>(input, c.min, c.max, expected, c.rule);
  }
}

TEST(ClampTable, KindsWithANode) {
  EXPECT_EQ(testing::row_kinds(kClampRow), "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 bool");
}

TEST(ClampBool, BytesAreReadAsTruthAndWrittenAsZeroOrOne) {
  std::vector<Bool> input;
  for (std::uint8_t b : {0, 1, 2, 0x80, 0xff}) input.push_back(Bool::from_byte(b));
  const std::vector<Bool> kept = {Bool(false), Bool(true), Bool(true), Bool(true), Bool(true)};
  check_clamp<Bool>(input, Bool(false), Bool(true), kept, "both bounds");
  check_clamp<Bool>(input, Bool(true), std::nullopt, std::vector<Bool>(5, Bool(true)), "a lower bound of true");
  check_clamp<Bool>(input, std::nullopt, Bool(false), std::vector<Bool>(5, Bool(false)), "an upper bound of false");
}

}  // namespace
}  // namespace kol
