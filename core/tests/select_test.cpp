// The selecting folds (min, max, all, any, argmin, argmax) called directly with the cases whose
// bits are fixed by lane layout, fold order, NaN and tie rules, and their nodes through the engine.

// GCC 12 sees the states of the row helper's vectors through the fold's memcpy stores and warns of
// writes past them on paths the sizes rule out.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "element_test_kit.h"
#include "kol/ops/reduce/fold.h"
#include "kol/ops/reduce/select.h"
#include "kol/ops/reduce/select_kernels.h"
#include "test_util.h"


namespace kol::testing {
namespace {

namespace red = kol::ops::reduce;
using storage::ArrayStorageAny;

// A run of `xs` laid out contiguously, or strided and unaligned (stride 2 * size + 1, offset 1).
template <class T>
struct RunBytes {
  std::vector<std::byte> mem;
  std::size_t offset = 0, stride = sizeof(T);
  RunBytes(const std::vector<T>& xs, bool contiguous) {
    if (!contiguous) offset = 1, stride = 2 * sizeof(T) + 1;
    mem.resize(offset + xs.size() * stride + 16, std::byte{0x77});
    for (std::size_t i = 0; i < xs.size(); ++i) std::memcpy(mem.data() + offset + i * stride, &xs[i], sizeof(T));
  }
};

// Folds `xs` as one one-cell run at `position` (index step `step`) into `stored`.
template <class K>
typename K::State one_cell(const std::vector<typename K::In>& xs, bool contiguous, std::uint64_t position = 0,
                           typename K::State stored = {}, std::size_t step = 1) {
  RunBytes<typename K::In> in(xs, contiguous);
  alignas(16) typename K::State state = stored;
  red::FoldInnerLoopArgs run;
  run.input = std::span<const std::byte>(in.mem).subspan(in.offset);
  run.states = std::as_writable_bytes(std::span(&state, 1));
  run.position = position;
  run.n = xs.size();
  run.input_stride = in.stride;
  run.index_step = step;
  if (contiguous) {
    red::fold_one_cell<K, true>(K{}, run);
  } else {
    red::fold_one_cell<K, false>(K{}, run);
  }
  return state;
}

// Folds `xs` as one row (element i into state i) at `position`.
template <class K>
std::vector<typename K::State> row(const std::vector<typename K::In>& xs, bool contiguous, std::uint64_t position,
                                   std::vector<typename K::State> states) {
  RunBytes<typename K::In> in(xs, contiguous);
  red::FoldInnerLoopArgs run;
  run.input = std::span<const std::byte>(in.mem).subspan(in.offset);
  run.states = std::as_writable_bytes(std::span(states));
  run.position = position;
  run.n = xs.size();
  run.input_stride = in.stride;
  run.state_stride = sizeof(typename K::State);
  red::fold_run(K{}, run, {false, contiguous});  // the first or later row, by the position
  return states;
}

template <class T>
std::uint64_t bits(T v) {
  if constexpr (std::is_same_v<T, f16>) {
    return v.bits();
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<std::uint32_t>(v);
  } else {
    return std::bit_cast<std::uint64_t>(v);
  }
}

template <class T>
T from_bits(std::uint64_t b) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(static_cast<std::uint16_t>(b));
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(b));
  } else {
    return std::bit_cast<double>(b);
  }
}

template <class T>
T num(double v) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16(static_cast<float>(v));
  } else {
    return static_cast<T>(v);
  }
}

// Patterns per float type: +0, -0, a signalling NaN, a negative NaN with a payload, canonical NaN.
template <class T>
struct Pat;
template <>
struct Pat<f16> {
  static constexpr std::uint64_t pz = 0x0000, nz = 0x8000, snan = 0x7c01, neg_nan = 0xfc01, qnan = 0x7e00;
};
template <>
struct Pat<float> {
  static constexpr std::uint64_t pz = 0, nz = 0x80000000u, snan = 0x7f800001u, neg_nan = 0xffc00123u, qnan = 0x7fc00000u;
};
template <>
struct Pat<double> {
  static constexpr std::uint64_t pz = 0, nz = 1ull << 63, snan = 0x7ff0000000000001ull, neg_nan = 0xfff8000000000123ull,
                                 qnan = 0x7ff8000000000000ull;
};

template <class T>
class SelectFloat : public ::testing::Test {};
using FloatTypes = ::testing::Types<f16, float, double>;
TYPED_TEST_SUITE(SelectFloat, FloatTypes);

// Zero signs: f32 and f64 keep the later operand on ties, f16 the earlier one, at every place of
// the fold order.
TYPED_TEST(SelectFloat, TiesDecideTheSignOfZero) {
  using T = TypeParam;
  using P = Pat<T>;
  using Max = red::MinMaxFold<T, true>;
  using Min = red::MinMaxFold<T, false>;
  constexpr bool kHalf = std::is_same_v<T, f16>;
  const T pz = from_bits<T>(P::pz), nz = from_bits<T>(P::nz);
  for (const bool contiguous : {false, true}) {
    SCOPED_TRACE(contiguous);
    // Short run at position 0.
    EXPECT_EQ(bits(one_cell<Max>({nz, pz}, contiguous)), kHalf ? P::nz : P::pz);
    EXPECT_EQ(bits(one_cell<Min>({nz, pz}, contiguous)), kHalf ? P::nz : P::pz);
    EXPECT_EQ(bits(one_cell<Max>({pz, nz}, contiguous)), kHalf ? P::pz : P::nz);
    // All zeros of mixed signs, lengths through the lane fold and tail: the last element (f32,
    // f64) or the first (f16).
    for (const std::size_t n : {5, 16, 17, 64, 130, 200}) {
      std::vector<T> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = (i * 7 + n) % 3 ? pz : nz;
      EXPECT_EQ(bits(one_cell<Max>(v, contiguous)), bits(kHalf ? v.front() : v.back())) << n;
      EXPECT_EQ(bits(one_cell<Min>(v, contiguous)), bits(kHalf ? v.front() : v.back())) << n;
    }
    // Merge with the stored state, and later rows: the stored state is the earlier operand.
    EXPECT_EQ(bits(one_cell<Max>({pz}, contiguous, 4, nz)), kHalf ? P::nz : P::pz);
    EXPECT_EQ(bits(one_cell<Max>({nz}, contiguous, 4, pz)), kHalf ? P::pz : P::nz);
    const auto later = row<Max>({pz, nz}, contiguous, 3, {nz, pz});
    EXPECT_EQ(bits(later[0]), kHalf ? P::nz : P::pz);
    EXPECT_EQ(bits(later[1]), kHalf ? P::pz : P::nz);
  }
  // Lane order of a strided 16-element lane fold (leaves in bit-reversed order).
  std::vector<T> one(16, nz), two(16, nz);
  one[15] = num<T>(-1.0), one[7] = pz;
  two[0] = num<T>(-1.0), two[8] = pz;
  EXPECT_EQ(bits(one_cell<Max>(one, false)), kHalf ? P::nz : P::pz);
  EXPECT_EQ(bits(one_cell<Max>(two, false)), kHalf ? P::pz : P::nz);
}

TYPED_TEST(SelectFloat, NanRules) {
  using T = TypeParam;
  using P = Pat<T>;
  using Max = red::MinMaxFold<T, true>;
  using Min = red::MinMaxFold<T, false>;
  const T snan = from_bits<T>(P::snan), neg_nan = from_bits<T>(P::neg_nan), one = num<T>(1.0);
  for (const bool contiguous : {false, true}) {
    SCOPED_TRACE(contiguous);
    // One element keeps its bits; two or more with a NaN anywhere give the canonical NaN.
    EXPECT_EQ(bits(one_cell<Max>({snan}, contiguous)), P::snan);
    EXPECT_EQ(bits(row<Min>({neg_nan, snan}, contiguous, 0, {one, one})[0]), P::neg_nan);
    for (const std::size_t n : {2, 15, 16, 17, 63, 64, 65, 129}) {
      for (const std::size_t at : {std::size_t(0), n / 2, n - 1}) {
        std::vector<T> v(n, one);
        v[at] = at % 2 ? snan : neg_nan;
        EXPECT_EQ(bits(one_cell<Max>(v, contiguous)), P::qnan) << n << " " << at;
        EXPECT_EQ(bits(one_cell<Min>(v, contiguous)), P::qnan) << n << " " << at;
      }
    }
    // Position 0 overwrites a stored NaN; elsewhere a NaN on either side gives the canonical NaN.
    EXPECT_EQ(bits(one_cell<Max>({one}, contiguous, 0, snan)), bits(one));
    EXPECT_EQ(bits(one_cell<Max>({one}, contiguous, 1, snan)), P::qnan);
    EXPECT_EQ(bits(one_cell<Min>({neg_nan}, contiguous, 1, one)), P::qnan);
    EXPECT_EQ(bits(row<Max>({one, snan}, contiguous, 2, {neg_nan, one})[0]), P::qnan);
    // Infinities are ordinary values.
    const T inf = from_bits<T>(bits(num<T>(INFINITY)));
    const T ninf = from_bits<T>(bits(num<T>(-INFINITY)));
    EXPECT_EQ(bits(one_cell<Max>({ninf, one, inf}, contiguous)), bits(inf));
    EXPECT_EQ(bits(one_cell<Min>({ninf, one, inf}, contiguous)), bits(ninf));
  }
}

// ArgMax and ArgMin over floats: the first NaN wins for both, then the first extreme.
TYPED_TEST(SelectFloat, ArgNanAndTieRules) {
  using T = TypeParam;
  using P = Pat<T>;
  using AMax = red::ArgFold<T, true>;
  using AMin = red::ArgFold<T, false>;
  using S = red::ArgState<T>;
  const T nan = from_bits<T>(P::qnan), neg_nan = from_bits<T>(P::neg_nan), pz = from_bits<T>(P::pz),
          nz = from_bits<T>(P::nz), inf = num<T>(INFINITY);
  const auto v = [](std::initializer_list<double> l) {
    std::vector<T> out;
    for (const double x : l) out.push_back(num<T>(x));
    return out;
  };
  for (const bool contiguous : {false, true}) {
    SCOPED_TRACE(contiguous);
    auto with_nan = v({1, 0, 3});
    with_nan[1] = neg_nan;
    EXPECT_EQ(one_cell<AMax>(with_nan, contiguous).index, 1u);
    EXPECT_EQ(one_cell<AMin>(with_nan, contiguous).index, 1u);
    EXPECT_EQ(bits(one_cell<AMin>(with_nan, contiguous).value), P::neg_nan);
    auto two_nans = v({0, 1, 0});
    two_nans[0] = from_bits<T>(P::snan), two_nans[2] = nan;
    const S first = one_cell<AMax>(two_nans, contiguous);
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(bits(first.value), P::snan);
    const S zero = one_cell<AMin>({nz, pz}, contiguous);
    EXPECT_EQ(zero.index, 0u);
    EXPECT_EQ(bits(zero.value), P::nz);
    EXPECT_EQ(one_cell<AMax>({pz, nz}, contiguous).index, 0u);
    EXPECT_EQ(one_cell<AMax>({inf, num<T>(1000), inf}, contiguous).index, 0u);
    // 48 elements: maxima at 21 and 6 give 6; NaNs at 40 and 7 with +inf at 0 give 7.
    std::vector<T> m(48, num<T>(1));
    m[21] = m[6] = num<T>(2);
    EXPECT_EQ(one_cell<AMax>(m, contiguous).index, 6u);
    m[0] = inf, m[40] = nan, m[7] = nan;
    EXPECT_EQ(one_cell<AMax>(m, contiguous).index, 7u);
    EXPECT_EQ(one_cell<AMin>(m, contiguous).index, 7u);
    // 16 elements: -7 at 0 and 15 give argmin 0; a NaN at 15 beats 5 at 0.
    std::vector<T> s(16, num<T>(2));
    s[0] = s[15] = num<T>(-7);
    EXPECT_EQ(one_cell<AMin>(s, contiguous).index, 0u);
    EXPECT_EQ(one_cell<AMax>(s, contiguous).index, 1u);
    s[0] = num<T>(5), s[15] = nan;
    EXPECT_EQ(one_cell<AMin>(s, contiguous).index, 15u);
    // Merges with a stored state, run at position 50 (indices 50, 51, ...).
    std::vector<T> run(20, num<T>(1));
    run[10] = nan, run[12] = nan;
    EXPECT_EQ(one_cell<AMax>(run, contiguous, 50, S{100, nan}).index, 60u);
    EXPECT_EQ(one_cell<AMin>(run, contiguous, 50, S{10, nan}).index, 10u);
    EXPECT_EQ(one_cell<AMax>(std::vector<T>(20, num<T>(1)), contiguous, 50, S{900, nan}).index, 900u);
    const S neg = one_cell<AMax>(std::vector<T>(20, nz), contiguous, 50, S{900, pz});
    EXPECT_EQ(neg.index, 50u);
    EXPECT_EQ(bits(neg.value), P::nz);
    EXPECT_EQ(bits(one_cell<AMin>(std::vector<T>(20, nz), contiguous, 50, S{9, pz}).value), P::pz);
    EXPECT_EQ(one_cell<AMax>({nan}, contiguous, 7, S{0, num<T>(1)}).index, 7u);
    EXPECT_EQ(one_cell<AMax>({nan}, contiguous, 7, S{3, nan}).index, 3u);
    // A position-0 run overwrites whatever the state held.
    EXPECT_EQ(one_cell<AMax>({num<T>(1)}, contiguous, 0, S{9, nan}).index, 0u);
    // Later rows compare no index: a NaN or an equal value in the state stays.
    const auto r = row<AMax>({nan, nan, pz}, contiguous, 5, {S{0, neg_nan}, S{0, num<T>(2)}, S{0, nz}});
    EXPECT_EQ(r[0].index, 0u);
    EXPECT_EQ(bits(r[0].value), P::neg_nan);
    EXPECT_EQ(r[1].index, 5u);
    EXPECT_EQ(r[2].index, 0u);
    const auto f = row<AMin>({nan, pz}, contiguous, 0, {S{7, num<T>(1)}, S{7, num<T>(1)}});
    EXPECT_EQ(f[0].index, 0u);
    EXPECT_EQ(bits(f[1].value), P::pz);
  }
}

// The f16 order on patterns agrees with IEEE order of the values widened to f32.
TEST(SelectHalf, PatternOrderIsTheValueOrder) {
  using O = red::SelectOrder<f16>;
  std::vector<std::uint16_t> others = {0x0000, 0x8000, 0x0001, 0x8001, 0x7bff, 0xfbff, 0x7c00, 0xfc00, 0x3c00, 0xbc00};
  for (std::uint32_t b = 0; b < 0x10000; b += 251) others.push_back(static_cast<std::uint16_t>(b));
  for (std::uint32_t a = 0; a < 0x10000; ++a) {
    const f16 x = f16::from_bits(static_cast<std::uint16_t>(a));
    ASSERT_EQ(O::is_nan(x), std::isnan(x.to_f32())) << a;
    if (O::is_nan(x)) continue;
    for (const std::uint16_t b : others) {
      const f16 y = f16::from_bits(b);
      if (O::is_nan(y)) continue;
      ASSERT_EQ(O::less(x, y), x.to_f32() < y.to_f32()) << a << " " << b;
    }
  }
}

TEST(SelectHalf, ArgCasesOnPatterns) {
  using AMax = red::ArgFold<f16, true>;
  using AMin = red::ArgFold<f16, false>;
  const auto h = [](std::vector<std::uint16_t> b) {
    std::vector<f16> v;
    for (const std::uint16_t x : b) v.push_back(f16::from_bits(x));
    return v;
  };
  for (const bool c : {false, true}) {
    EXPECT_EQ(one_cell<AMax>(h({0x0000, 0x0001}), c).index, 1u);
    EXPECT_EQ(one_cell<AMin>(h({0x8000, 0x8001}), c).index, 1u);
    EXPECT_EQ(one_cell<AMin>(h({0x7c01, 0x7e00}), c).index, 0u);
    EXPECT_EQ(one_cell<AMax>(h({0x7c00, 0x7e00}), c).index, 1u);
    std::vector<std::uint16_t> lanes(16, 0x3c00);
    lanes.insert(lanes.end(), 17, 0x4000);
    EXPECT_EQ(one_cell<AMax>(h(lanes), c).index, 16u);
    EXPECT_EQ(one_cell<AMin>(h(lanes), c).index, 0u);
    std::vector<std::uint16_t> nans(15, 0x3c00);
    nans.push_back(0x7e01);
    nans.insert(nans.end(), 17, 0x7e00);
    EXPECT_EQ(one_cell<AMin>(h(nans), c).index, 15u);
    std::vector<std::uint16_t> neg(33, 0x3c00);
    neg.push_back(0xbc00);
    EXPECT_EQ(one_cell<AMin>(h(neg), c).index, 33u);
  }
}

// ---- integers and bool ----

TEST(SelectInt, FullWidthOrder) {
  for (const bool c : {false, true}) {
    EXPECT_EQ((one_cell<red::MinMaxFold<std::int8_t, true>>({-128, 127}, c)), 127);
    EXPECT_EQ((one_cell<red::MinMaxFold<std::uint8_t, true>>({0x80, 0x7f}, c)), 0x80);
    EXPECT_EQ((one_cell<red::MinMaxFold<std::uint8_t, false>>({0x80, 0x7f}, c)), 0x7f);
    const std::int64_t big = std::int64_t(1) << 32;
    EXPECT_EQ((one_cell<red::MinMaxFold<std::int64_t, true>>({big, -big}, c)), big);
    EXPECT_EQ((one_cell<red::MinMaxFold<std::uint64_t, true>>({std::uint64_t(big), std::uint64_t(-big)}, c)),
              std::uint64_t(-big));
    // Lengths around the contiguous i8 lane count, the maximum in the lanes or in the tail.
    for (const std::size_t n : {15, 16, 17, 127, 128, 129, 256, 300}) {
      for (const std::size_t at : {std::size_t(0), n - 1, n / 3}) {
        std::vector<std::int8_t> v(n, -3);
        v[at] = 9;
        EXPECT_EQ((one_cell<red::MinMaxFold<std::int8_t, true>>(v, c)), 9) << n << " " << at;
        EXPECT_EQ((one_cell<red::ArgFold<std::int8_t, true>>(v, c).index), at) << n << " " << at;
        v[n - 1 - at] = -100;
        EXPECT_EQ((one_cell<red::MinMaxFold<std::int8_t, false>>(v, c)), -100);
      }
    }
    // Stored state merges; first row overwrites; later rows combine.
    EXPECT_EQ((one_cell<red::MinMaxFold<std::int32_t, true>>({3}, c, 2, 5)), 5);
    EXPECT_EQ((one_cell<red::MinMaxFold<std::int32_t, true>>({9}, c, 2, 5)), 9);
    EXPECT_EQ((row<red::MinMaxFold<std::int32_t, true>>({7, 1}, c, 0, {100, 100})), (std::vector<std::int32_t>{7, 1}));
    EXPECT_EQ((row<red::MinMaxFold<std::int32_t, false>>({7, 1}, c, 4, {5, 5})), (std::vector<std::int32_t>{5, 1}));
  }
}

TEST(SelectInt, ArgIndexArithmeticAndTies) {
  using AMax = red::ArgFold<std::int32_t, true>;
  using AMin = red::ArgFold<std::int32_t, false>;
  using S = red::ArgState<std::int32_t>;
  for (const bool c : {false, true}) {
    EXPECT_EQ(one_cell<AMax>({3, 7, 7, 1}, c).index, 1u);
    EXPECT_EQ(one_cell<AMin>({3, 7, 7, 1}, c).index, 3u);
    std::vector<std::int32_t> v(17, 0);
    v[3] = v[16] = 9;
    EXPECT_EQ(one_cell<AMax>(v, c).index, 3u);
    EXPECT_EQ(one_cell<AMax>({1, 2, 5}, c, 0xffffffffull).index, 0x100000001ull);
    EXPECT_EQ(one_cell<AMax>({1, 2, 3, 4, 8}, c, 10, S{}, 3).index, 22u);
    std::vector<std::int32_t> w(32, 0);
    w[7] = w[21] = 9;
    EXPECT_EQ(one_cell<AMax>(w, c, 100, S{0, -1}).index, 107u);
    std::vector<std::int32_t> t(48, 0);
    t[17] = t[33] = 7;
    EXPECT_EQ(one_cell<AMax>(t, c, 10, S{0, -1}, 3).index, 61u);
    std::vector<std::int32_t> top(16, 0);
    top[2] = top[10] = 5;
    EXPECT_EQ(one_cell<AMax>(top, c, (1ull << 63) - 8, S{0, -1}).index, (1ull << 63) - 6);
    // Merges: the run candidate (12, 5) against stored states.
    const std::vector<std::int32_t> run = {1, 1, 5, 0};
    EXPECT_EQ(one_cell<AMax>(run, c, 10, S{4, 5}).index, 4u);
    EXPECT_EQ(one_cell<AMax>(run, c, 10, S{20, 5}).index, 12u);
    EXPECT_EQ(one_cell<AMax>(run, c, 10, S{4, 9}).index, 4u);
    EXPECT_EQ(one_cell<AMin>(run, c, 10, S{4, 9}).index, 13u);
    // Later rows keep equal values.
    const auto r = row<AMax>({5, 6, 4}, c, 3, {S{0, 5}, S{0, 5}, S{0, 5}});
    EXPECT_EQ(r[0].index, 0u);
    EXPECT_EQ(r[1].index, 3u);
    EXPECT_EQ(r[2].index, 0u);
  }
  EXPECT_EQ((one_cell<red::ArgFold<std::uint64_t, true>>({1ull << 32, std::uint64_t(-(1ll << 32))}, true).index), 1u);
  EXPECT_EQ((one_cell<red::ArgFold<std::int64_t, true>>({1ll << 32, -(1ll << 32)}, true).index), 0u);
}

// Bool bytes other than 0 and 1 are true; every result is 0 or 1.
TEST(SelectBool, NonzeroBytesAreTrue) {
  const auto b = [](std::vector<std::uint8_t> v) {
    std::vector<Bool> out;
    for (const std::uint8_t x : v) out.push_back(Bool::from_byte(x));
    return out;
  };
  for (const bool c : {false, true}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(one_cell<red::AllFold>(b({1, 2}), c).byte, 1);
    EXPECT_EQ(one_cell<red::AllFold>(b({2, 4}), c, 3, Bool(true)).byte, 1);
    EXPECT_EQ(one_cell<red::AnyFold>(b({0, 2}), c).byte, 1);
    EXPECT_EQ(one_cell<red::AnyFold>(b({0xfe}), c).byte, 1);
    EXPECT_EQ(row<red::AnyFold>(b({2, 0}), c, 0, {Bool(false), Bool(true)})[0].byte, 1);
    EXPECT_EQ(row<red::AllFold>(b({6, 0}), c, 5, {Bool::from_byte(1), Bool(true)})[0].byte, 1);
    for (const std::size_t n : {15, 16, 17, 128, 129, 1000}) {
      std::vector<std::uint8_t> t(n, 2);
      EXPECT_EQ(one_cell<red::AllFold>(b(t), c).byte, 1) << n;
      t[n / 2] = 0;
      EXPECT_EQ(one_cell<red::AllFold>(b(t), c).byte, 0) << n;
      std::vector<std::uint8_t> f(n, 0);
      EXPECT_EQ(one_cell<red::AnyFold>(b(f), c).byte, 0) << n;
      f[n - 1] = 0x80;
      EXPECT_EQ(one_cell<red::AnyFold>(b(f), c).byte, 1) << n;
      EXPECT_EQ((one_cell<red::ArgFold<Bool, true>>(b(f), c).index), n - 1);
    }
    // 2 and 1 are the same value: the first true wins.
    EXPECT_EQ((one_cell<red::ArgFold<Bool, true>>(b({0, 2, 1}), c).index), 1u);
    EXPECT_EQ((one_cell<red::ArgFold<Bool, false>>(b({3, 1, 0, 0}), c).index), 2u);
  }
}

// ---- whole-head folds ----

// Kernel K without its whole-head fold: the lane fold as the skeleton runs it, the oracle of the
// heads.
template <class K>
struct LaneFoldOnly {
  using In = typename K::In;
  using State = typename K::State;
  static constexpr std::size_t kLanesStrided = K::kLanesStrided, kLanesContiguous = K::kLanesContiguous;
  static constexpr bool kSplit = K::kSplit;
  static constexpr bool kUsesIndex = red::fold_detail::uses_index<K>();
  K k;
  template <class... A>
  State start(A... a) const {
    return k.start(a...);
  }
  template <class... A>
  void scan(State& s, A... a) const {
    k.scan(s, a...);
  }
  State merge(const State& a, const State& b) const { return k.merge(a, b); }
};

// A state's fields as numbers (an Arg state's padding is no part of it).
template <class T>
std::uint64_t state_bytes(T v) {
  return bits(v);
}
template <class T>
std::pair<std::uint64_t, std::uint64_t> state_bytes(const red::ArgState<T>& s) {
  return {s.index, bits(s.value)};
}

// The contiguous heads give the lane fold's state bit for bit: runs around the group and chunk
// sizes, NaNs of any pattern in every lane position of the first two groups and at chunk edges,
// zeros of both signs, equal extremes in several chunks, stored states and index steps.
TYPED_TEST(SelectFloat, ContiguousHeadsMatchTheLaneFold) {
  using T = TypeParam;
  if constexpr (!std::is_same_v<T, f16>) {
    using P = Pat<T>;
    constexpr std::size_t kGroup = 128 / sizeof(T), kChunk = 4096 / sizeof(T);
    std::vector<std::vector<T>> runs;
    for (const std::size_t n : {kGroup, kGroup + 1, 2 * kGroup - 1, 3 * kGroup, kChunk - 16, kChunk, kChunk + 16,
                                2 * kChunk + 48, 5 * kChunk + 7}) {
      std::vector<T> xs(n);
      for (std::size_t i = 0; i < n; ++i) xs[i] = num<T>(static_cast<double>((i * 37) % 101) - 50.0);
      runs.push_back(xs);
      for (std::size_t i = 0; i < n; ++i) xs[i] = from_bits<T>(i % 3 == 0 ? P::nz : P::pz);
      runs.push_back(xs);
      std::vector<T> flat(n, num<T>(2.0));
      for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) flat[at] = num<T>(7.0);  // ties across chunks
      flat[n / 3] = num<T>(-7.0);
      runs.push_back(flat);
    }
    for (std::size_t pos = 0; pos < 2 * kGroup; ++pos) {
      std::vector<T> xs(2 * kGroup + 3, num<T>(1.0));
      xs[pos] = from_bits<T>(pos % 2 == 0 ? P::snan : P::neg_nan);
      runs.push_back(xs);
    }
    for (const std::size_t at : {kChunk - 1, kChunk, 2 * kChunk + 5}) {
      std::vector<T> xs(3 * kChunk, num<T>(0.5));
      xs[at] = from_bits<T>(P::qnan);
      xs[at + 3] = from_bits<T>(P::neg_nan);
      runs.push_back(xs);
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      SCOPED_TRACE(fmt::format("run {} of {} elements", r, runs[r].size()));
      const auto check = [&]<class K>(K) {
        EXPECT_EQ(state_bytes(one_cell<K>(runs[r], true)), state_bytes(one_cell<LaneFoldOnly<K>>(runs[r], true)));
      };
      check(red::MinMaxFold<T, true>{});
      check(red::MinMaxFold<T, false>{});
      for (const std::size_t step : {0, 1, 3}) {
        SCOPED_TRACE(step);
        const auto arg = [&]<class K>(K, typename K::State stored) {
          for (const std::uint64_t position : {std::uint64_t{0}, std::uint64_t{5}, (std::uint64_t{1} << 32) - 2}) {
            EXPECT_EQ(state_bytes(one_cell<K>(runs[r], true, position, stored, step)),
                      state_bytes(one_cell<LaneFoldOnly<K>>(runs[r], true, position, stored, step)));
          }
        };
        arg(red::ArgFold<T, true>{}, {3, num<T>(7.0)});
        arg(red::ArgFold<T, false>{}, {3, num<T>(-7.0)});
      }
    }
  }
}

// The bool heads read whole words: bytes other than 0 and 1 anywhere in a word are true, and a
// single zero or nonzero byte decides at every position.
TEST(SelectBool, WordHeadsMatchTheLaneFold) {
  for (const std::size_t n : {128, 129, 256, 300}) {
    for (std::size_t at = 0; at < n; at += (at < 136 ? 1 : 17)) {
      SCOPED_TRACE(fmt::format("{} bytes, {} at {}", n, "one", at));
      constexpr std::uint8_t kTrue[] = {1, 2, 0x80, 0x81, 0xff, 0x7f, 0x10};
      std::vector<Bool> ones(n), zeros(n, Bool::from_byte(0));
      for (std::size_t i = 0; i < n; ++i) ones[i] = Bool::from_byte(kTrue[(i + at) % std::size(kTrue)]);
      ones[at] = Bool::from_byte(0);
      zeros[at] = Bool::from_byte(static_cast<std::uint8_t>(0x80u >> (at % 8)));
      for (const auto* xs : {&ones, &zeros}) {
        EXPECT_EQ(one_cell<red::AllFold>(*xs, true).byte, one_cell<LaneFoldOnly<red::AllFold>>(*xs, true).byte);
        EXPECT_EQ(one_cell<red::AnyFold>(*xs, true).byte, one_cell<LaneFoldOnly<red::AnyFold>>(*xs, true).byte);
      }
      EXPECT_EQ(one_cell<red::AllFold>(ones, true).byte, 0);
      EXPECT_EQ(one_cell<red::AnyFold>(zeros, true).byte, 1);
      ones[at] = Bool::from_byte(0x81);
      EXPECT_EQ(one_cell<red::AllFold>(ones, true).byte, 1);
    }
  }
}

// ---- nodes ----

TEST(SelectNode, KindsWithANode) {
  const std::string ordered = "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 bool";
  for (const auto* row : {&red::kMinRow, &red::kMaxRow}) EXPECT_EQ(row_kinds(row->builders), ordered) << row->name;
  for (const auto* row : {&red::kArgMinRow, &red::kArgMaxRow}) EXPECT_EQ(row_kinds(row->builders), ordered) << row->name;
  for (const auto* row : {&red::kAllRow, &red::kAnyRow}) EXPECT_EQ(row_kinds(row->builders), "bool") << row->name;
}

TEST(SelectNode, TypesIdentitiesAndRefusals) {
  const std::size_t dim0[] = {0};
  ArrayStorageAny empty = plain_array<float>({}, {0, 3});
  EXPECT_THAT(red::kMaxRow(empty, dim0), IsError(ErrorKind::InvalidArgument, "reduction on empty dimension not supported"));
  EXPECT_THAT(red::kArgMinRow(empty, 0), IsError(ErrorKind::InvalidArgument, "reduction on empty dimension not supported"));
  EXPECT_THAT(red::kArgMinRow(empty, 2), IsError(ErrorKind::InvalidArgument, "dim 2 out of bounds for array of ndim 2"));
  EXPECT_THAT(red::kMinRow(plain_array<Complex<float>>({}, {0}), {}),
              IsError(ErrorKind::UnsupportedDtype, "Op min does not support operands with dtypes [Complex<f32>]"));
  EXPECT_THAT(red::kAllRow(empty, {}),
              IsError(ErrorKind::UnsupportedDtype, "Op all does not support operands with dtypes [f32]"));
  ArrayStorageAny bools = plain_array<Bool>({}, {0, 2});
  auto all = red::kAllRow(bools, dim0);
  auto any = red::kAnyRow(bools, dim0);
  ASSERT_TRUE(all && any);
  EXPECT_EQ(all->storage().info().name(), "All");
  EXPECT_EQ(read_all<Bool>(*all)[1].byte, 1);
  EXPECT_EQ(read_all<Bool>(*any)[1].byte, 0);

  auto arg = red::kArgMaxRow(plain_array<f16>({f16(1.0f), f16(3.0f), f16(2.0f), f16(0.5f)}, {2, 2}), 1);
  ASSERT_TRUE(arg.has_value());
  EXPECT_EQ(arg->dtype(), Ty<std::uint64_t>::dtype());
  EXPECT_EQ(arg->storage().info().name(), "ArgMax");
  EXPECT_EQ(read_all<std::uint64_t>(*arg), (std::vector<std::uint64_t>{1, 0}));
  // A caller buffer with gaps: the indices land in it and nothing between.
  EXPECT_EQ(read_all<std::uint64_t>(*arg, 3), (std::vector<std::uint64_t>{1, 0}));
  auto mx = red::kMaxRow(plain_array<std::int16_t>({4, -9, 7, 2}, {2, 2}), dim0);
  ASSERT_TRUE(mx.has_value());
  EXPECT_EQ(mx->dtype(), Ty<std::int16_t>::dtype());
  EXPECT_EQ(read_all<std::int16_t>(*mx, 2), (std::vector<std::int16_t>{7, 2}));
}

// Bool elements from memory this system did not write: the node's states stay 0 or 1.
TEST(SelectNode, BoolBytesThroughTheEngine) {
  std::vector<Bool> v;
  for (const std::uint8_t x : {2, 4, 0, 6, 8, 10}) v.push_back(Bool::from_byte(x));
  const std::size_t dim0[] = {0};
  const std::size_t dim1[] = {1};
  ArrayStorageAny src = plain_array<Bool>(v, {2, 3});
  const auto bytes = [](const ArrayStorageAny& a) {
    std::vector<int> out;
    for (const Bool b : read_all<Bool>(a)) out.push_back(b.byte);
    return out;
  };
  EXPECT_EQ(bytes(*red::kAllRow(src, dim0)), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(bytes(*red::kAnyRow(src, dim0)), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(bytes(*red::kMinRow(src, dim1)), (std::vector<int>{0, 1}));
  EXPECT_EQ(bytes(*red::kMaxRow(plain_array<Bool>(v, {6}), {})), (std::vector<int>{1, 1, 0, 1, 1, 1}));  // first rows only
}

}  // namespace
}  // namespace kol::testing
