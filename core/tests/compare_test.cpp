// The comparisons and extrema through their builder tables: which kinds have a node, the
// greater-than nodes' exchanged operands behind the caller's order (shapes, spec, children), every
// rule on every kind against an independent reference (values compared in double precision, f16
// through its exact widening) in all four loop variants and with a constant operand, and the
// pinned tie, NaN and bool-byte rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/compare/compare.h"
#include "test_util.h"

namespace kol {
namespace {

using storage::ArrayStorageAny;
using testing::bytes_of;
using testing::must;
using testing::check_loops2;
using testing::constant;
using testing::edge_values;
using testing::plain_array;
using testing::read_all;

// The operations as this file names them, each with its row.
enum class Op { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Maximum, Minimum };
// A row holds one builder slot per scalar kind, indexed by the kind's number. A null slot means
// the operation has no node for that kind.
std::span<const ops::NodeBuilder2, kNumScalarKinds> row_of(Op op) {
  switch (op) {
    case Op::Equal: return ops::compare::kRow<ops::compare::EqualKernel>;
    case Op::NotEqual: return ops::compare::kRow<ops::compare::NotEqualKernel>;
    case Op::Less: return ops::compare::kRow<ops::compare::LessKernel>;
    case Op::LessEqual: return ops::compare::kRow<ops::compare::LessEqualKernel>;
    case Op::Greater: return ops::compare::kRow<ops::compare::GreaterKernel>;
    case Op::GreaterEqual: return ops::compare::kRow<ops::compare::GreaterEqualKernel>;
    case Op::Maximum: return ops::compare::kRow<ops::compare::MaximumKernel>;
    case Op::Minimum: return ops::compare::kRow<ops::compare::MinimumKernel>;
  }
  // Every enumerator returns above, so only a value outside the enum gets here. The switch has no
  // default label, which lets a compiler that checks enum switches report an Op added without a
  // row.
  std::abort();
}
// The result has two layers. An empty optional means there is no node for these kinds, because
// they differ or the slot is null; an engaged one holds the built node or the error from building
// it, such as a shape mismatch.
std::optional<Result<ArrayStorageAny>> make_compare(Op op, ArrayStorageAny a, ArrayStorageAny b) {
  return ops::build_same_kind(row_of(op), std::move(a), std::move(b));
}

// The order carries meaning: the first two are the ones complex kinds have, the first six give
// bool, and the last two keep the operand dtype. Loops below select by index (o < 2, o < 6), so a
// new entry must respect these groups.
constexpr Op kOps[] = {Op::Equal,   Op::NotEqual,     Op::Less,    Op::LessEqual,
                              Op::Greater, Op::GreaterEqual, Op::Maximum, Op::Minimum};
// Runs parallel to kOps, so that kNames[o] labels kOps[o] in failure messages.
constexpr const char* kNames[] = {"Equal", "NotEqual", "Less", "LessEqual", "Greater", "GreaterEqual", "Maximum", "Minimum"};

// ---- tables ----

TEST(CompareTable, KindsWithANode) {
  // The kinds are listed in the numeric order of ScalarKind, since the loop below walks the row by
  // ascending index and joins the names with single spaces.
  const std::string all = "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 Complex<f32> Complex<f64> bool";
  const std::string real = "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 bool";
  for (std::size_t o = 0; o < std::size(kOps); ++o) {
    const auto row = row_of(kOps[o]);
    std::string kinds;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (row[k] != nullptr) kinds += fmt::format("{}{}", kinds.empty() ? "" : " ", static_cast<ScalarKind>(k));
    }
    // Only Equal and NotEqual (o of 0 and 1) take complex operands, which have no order.
    EXPECT_EQ(kinds, o < 2 ? all : real) << kNames[o];
  }
  // Operands of two different kinds and a kind with a null slot are both reported as an empty
  // optional, not as an error inside it.
  EXPECT_FALSE(make_compare(Op::Less, plain_array<float>({1}, {1}), plain_array<double>({1}, {1})).has_value());
  EXPECT_FALSE(make_compare(Op::Maximum, plain_array<Complex<float>>({{1, 0}}, {1}),
                            plain_array<Complex<float>>({{1, 0}}, {1}))
                   .has_value());
}

// ---- nodes ----

TEST(CompareNode, GreaterStoresItsOperandsExchangedBehindTheCallersOrder) {
  // a's block size is its own, so the spec's shared part shows whose it is.
  storage::ArrayParams params;
  // Only a gets this block size. The ASSERT_NE below makes sure the two specs really differ, as
  // otherwise the check on the shared part would prove nothing.
  params.block_size = 4096;
  for (Op op : {Op::Greater, Op::GreaterEqual, Op::Less}) {
    auto a = plain_array<std::int32_t>({1, 5, 3, 7}, {4}, params);
    auto b = plain_array<std::int32_t>({2, 5, 1, 9}, {4});
    ASSERT_NE(a.spec().shared().block_size, b.spec().shared().block_size);
    // Addresses are kept, not values, so the checks below test identity. The operands go to
    // make_compare as lvalues, so a itself lives on and these pointers stay valid.
    const auto* a_shared = &a.spec().shared();
    const auto* a_inner = a.info().children()[0];
    auto node = must(make_compare(op, a, b));
    // The returned storage is an outer layer around the compare node, so the node with the two
    // operands is its first child.
    const auto info = node.info().children()[0]->info();
    ASSERT_EQ(info.children().size(), 2u);
    // The children in the caller's order: the view of a first.
    EXPECT_EQ(info.children()[0]->info().children()[0]->info().children()[0], a_inner);
    // The result must use the shared part of the caller's first operand. A Greater node that took
    // it from its first stored operand would give b's, as its operands are exchanged.
    EXPECT_EQ(&node.spec().shared(), a_shared);
    EXPECT_EQ(node.dtype(), Ty<Bool>::dtype());
  }
  // Gives raw result bytes for the pairs (1,2), (5,5), (3,1) and (7,9). Greater holds only for 3 >
  // 1, GreaterEqual adds the tie 5 = 5, and Less holds for 1 < 2 and 7 < 9.
  const auto read = [](Op op) {
    std::vector<std::uint8_t> out;
    for (Bool v : read_all<Bool>(must(make_compare(op, plain_array<std::int32_t>({1, 5, 3, 7}, {4}),
                                                   plain_array<std::int32_t>({2, 5, 1, 9}, {4})))))
      out.push_back(v.byte);
    return out;
  };
  EXPECT_THAT(read(Op::Greater), ::testing::ElementsAre(0, 0, 1, 0));
  EXPECT_THAT(read(Op::GreaterEqual), ::testing::ElementsAre(0, 1, 1, 0));
  EXPECT_THAT(read(Op::Less), ::testing::ElementsAre(1, 0, 0, 1));
  const auto ge = must(make_compare(Op::GreaterEqual, plain_array<float>({1}, {1}), plain_array<float>({1}, {1})));
  EXPECT_EQ(ge.info().children()[0]->info().name(), "GreaterEqual");

  // Mismatched shapes are named in the caller's order, for the exchanged nodes too.
  for (std::size_t o = 0; o < std::size(kOps); ++o) {
    // Both arrays have six elements and two dimensions, so only the extents can cause the refusal.
    auto r = make_compare(kOps[o], plain_array<float>(std::vector<float>(6), {2, 3}),
                          plain_array<float>(std::vector<float>(6), {3, 2}));
    ASSERT_TRUE(r.has_value());
    // The kind has a node, so the optional is engaged and the failure sits in the inner Result.
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r->error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]") << kNames[o];
  }
}

TEST(CompareNode, OutputDtypes) {
  // The value serves only to pick T and fill the two one-element arrays. Extrema keep the operand
  // dtype, while comparisons give bool whatever the operand kind.
  const auto dtype = [](Op op, auto value) {
    using T = decltype(value);
    return must(make_compare(op, plain_array<T>({value}, {1}), plain_array<T>({value}, {1}))).dtype().display();
  };
  EXPECT_EQ(dtype(Op::Maximum, std::int16_t{1}), "i16");
  EXPECT_EQ(dtype(Op::Minimum, f16::from_bits(0)), "f16");
  EXPECT_EQ(dtype(Op::Maximum, Bool(true)), "bool");
  EXPECT_EQ(dtype(Op::Equal, Complex<double>{1, 2}), "bool");
  EXPECT_EQ(dtype(Op::Less, std::int64_t{1}), "bool");
}

TEST(CompareNode, OutBufferIsCheckedBeforeAnyRead) {
  auto node = must(make_compare(Op::Greater, plain_array<float>({1, 2}, {2}), plain_array<float>({3, 4}, {2})));
  ReadContext ctx;
  const IndexRange region[] = {{0, 2}};
  std::vector<std::byte> mem(64);
  // The node has one dimension and the buffer two strides. The 64 bytes are far more than the two
  // bool results need, so the stride count is what gets refused, not the size.
  auto two_dims = storage::StridedBuf::writable(mem, {8, 4});
  auto r = node.read_data(region, ctx, &two_dims);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "out buffer has 2 strides but array has 1 dimensions");
}

// ---- values ----

template <class T>
std::vector<T> samples(std::size_t n, std::uint32_t seed) {
  // The edge values come first, then random ones up to n. With a fixed seed the data is the same
  // on each run, and two calls with different seeds still begin with the same edge values, which
  // pairs each of those with itself.
  std::vector<T> v = edge_values<T>();
  std::mt19937_64 rng(seed);
  while (v.size() < n) {
    if constexpr (std::is_same_v<T, Bool>) {
      v.push_back(Bool(rng() & 1));
    } else if constexpr (std::is_integral_v<T>) {
      // Small values too, so that equal pairs occur.
      v.push_back(static_cast<T>(rng() & 1 ? rng() : rng() % 4));
    } else if constexpr (std::is_same_v<T, f16>) {
      // Half the draws are arbitrary 16-bit patterns, NaNs included. The others are 0x0000,
      // 0x3c00, 0x7800 or 0xb400, that is 0, 1, 32768 or -0.25, so that equal pairs occur.
      v.push_back(f16::from_bits(static_cast<std::uint16_t>(rng() & 1 ? rng() : (rng() % 4) * 0x3c00)));
    } else if constexpr (std::is_floating_point_v<T>) {
      // Gives the nine values from -2.0 to 2.0 in steps of 0.5, all exact in binary. The cast to
      // int must come before the subtraction, since an unsigned 0 - 4 would wrap.
      v.push_back(static_cast<T>(static_cast<int>(rng() % 9) - 4) * T(0.5));
    } else {
      using C = decltype(T::re);
      // Each part is 0, 1 or 2, so pairs often agree in one part and differ in the other, which
      // shows up a kernel that tests only one of them.
      v.push_back(T{static_cast<C>(rng() % 3), static_cast<C>(rng() % 3)});
    }
  }
  // Matters when there are more edge values than n: the loop then adds nothing and the list is cut
  // to length.
  v.resize(n);
  return v;
}

// The reference: values widened to double (exact for every kind here but the 64-bit integers,
// which compare natively), NaN and signed zeros by the C++ comparisons on double.
template <class T>
double wide(T x) {
  if constexpr (std::is_same_v<T, f16>) return static_cast<double>(x.to_f32());
  else if constexpr (std::is_same_v<T, Bool>) return x.value() ? 1.0 : 0.0;
  else return static_cast<double>(x);
}

// False for each kind that has no NaN, so the callers can ask it of integers and bool too.
template <class T>
bool is_nan(T x) {
  if constexpr (std::is_same_v<T, f16> || std::is_floating_point_v<T>) return std::isnan(wide(x));
  return false;
}

// The positive quiet NaN with only the top mantissa bit set. The last branch takes whatever is
// neither f16 nor float as double, so this may be instantiated for the three real floating kinds
// only.
template <class T>
T canonical_nan() {
  if constexpr (std::is_same_v<T, f16>) return f16::from_bits(0x7e00);
  else if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(0x7fc00000u);
  else return std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
}

// A double has 53 bits of precision, so 2^53 and 2^53 + 1 would widen to the same value. The
// 64-bit integers therefore compare natively, signed or unsigned by their own type.
template <class T>
bool ref_less(T x, T y) {
  if constexpr (sizeof(T) == 8 && std::is_integral_v<T>) return x < y;
  else return wide(x) < wide(y);
}
// Complex values are equal when both parts are, so a NaN in either part makes them unequal, while
// 0.0 and -0.0 match.
template <class T>
bool ref_equal(T x, T y) {
  if constexpr (std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>) {
    return ref_equal(x.re, y.re) && ref_equal(x.im, y.im);
  } else if constexpr (sizeof(T) == 8 && std::is_integral_v<T>) {
    return x == y;
  } else {
    return wide(x) == wide(y);
  }
}

// Maximum and minimum: a NaN gives the canonical NaN; a strict winner its bits; a tie the second
// operand's bits for f32 and f64, the first operand's for the other kinds.
template <class T>
T ref_extremum(bool maximum, T x, T y) {
  // Works on truth values and builds a fresh Bool, so the result byte is 0 or 1. Handing back an
  // operand, as the other kinds do, could let a byte such as 2 through.
  if constexpr (std::is_same_v<T, Bool>) {
    return maximum ? Bool(x.value() || y.value()) : Bool(x.value() && y.value());
  } else {
    if constexpr (std::is_same_v<T, f16> || std::is_floating_point_v<T>) {
      // Must come before the two ref_less tests: both are false for a NaN, which would then be
      // taken for a tie and return an operand's own bits.
      if (is_nan(x) || is_nan(y)) return canonical_nan<T>();
    }
    if (ref_less(x, y)) return maximum ? y : x;
    if (ref_less(y, x)) return maximum ? x : y;
    // Reached on ties only. The choice shows just for zeros of opposite sign: for (0.0, -0.0) a
    // float gives -0.0 and f16 gives 0.0, because f16 is a class type and not a standard
    // floating-point type.
    return std::is_floating_point_v<T> ? y : x;
  }
}

// Lets templates leave out at compile time the ordering rules, which the complex kinds do not
// have.
template <class T>
constexpr bool kIsComplex = std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>;

// `build` (by default the node of `op` over the two arrays) over arrays of `a` and `b` gives the
// reference of `op` over them.
template <class T>
void expect_rule(Op op, const std::vector<T>& a, const std::vector<T>& b, const std::string& what,
                 testing::Build2 node = {}) {
  // The default builder captures op by value and goes through the same rows as the other tests. A
  // caller passes its own builder to replace an operand, for example by a constant.
  if (!node) node = [op](ArrayStorageAny x, ArrayStorageAny y) { return must(make_compare(op, std::move(x), std::move(y))); };
  // Has to be if constexpr: ref_extremum widens its operands to double, which does not compile for
  // a complex type.
  if constexpr (!kIsComplex<T>) {
    if (op == Op::Maximum || op == Op::Minimum) {
      std::vector<T> want;
      for (std::size_t i = 0; i < a.size(); ++i) want.push_back(ref_extremum(op == Op::Maximum, a[i], b[i]));
      check_loops2(node, a, b, want, what);
      return;
    }
  }
  std::vector<Bool> want;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const T x = a[i], y = b[i];
    bool r = false;
    if constexpr (kIsComplex<T>) {
      // For complex kinds any op other than Equal is judged as NotEqual, so callers must pass only
      // these two.
      r = op == Op::Equal ? ref_equal(x, y) : !ref_equal(x, y);
    } else {
      switch (op) {
        case Op::Equal: r = ref_equal(x, y); break;
        case Op::NotEqual: r = !ref_equal(x, y); break;
        case Op::Less: r = ref_less(x, y); break;
        // Written as less or equal, not as the negation of y < x, which would be true for a NaN.
        case Op::LessEqual: r = ref_less(x, y) || (!is_nan(x) && ref_equal(x, y)); break;
        case Op::Greater: r = ref_less(y, x); break;
        case Op::GreaterEqual: r = ref_less(y, x) || (!is_nan(x) && ref_equal(x, y)); break;
        // Maximum and Minimum have returned above, so they do not reach this switch.
        default: break;
      }
    }
    want.push_back(Bool(r));
  }
  check_loops2(node, a, b, want, what);
}

// Every rule on every kind it has, over edge values crossed with each other and samples, equals
// the reference in every loop variant, at group and block edges, and against a constant operand.
TEST(CompareValues, EveryRuleInEveryLoopVariant) {
  for (std::size_t o = 0; o < std::size(kOps); ++o) {
    const Op op = kOps[o];
    for_each_element_type([&](auto ty) {
      using T = typename decltype(ty)::type;
      // A run-time return, so the rest of the lambda is still compiled for complex kinds. That is
      // why expect_rule discards the ordering code itself.
      if (kIsComplex<T> && o >= 2) return;
      std::vector<T> a = samples<T>(1500, 1), b = samples<T>(1500, 2);
      // The crossed pairs go after the samples, so the short tails taken below end on pairs of
      // edge values, not on random ones.
      const auto edges = edge_values<T>();
      for (const T& x : edges) {
        for (const T& y : edges) {
          a.push_back(x);
          b.push_back(y);
        }
      }
      const std::string what = fmt::format("{} over {}", kNames[o], kind_of<T>);
      expect_rule(op, a, b, what);
      // Zero is the empty array. The powers of two from 16 to 128 come with both neighbours, so a
      // run ends just before, on and just after each of them.
      for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 259u}) {
        // The last n elements. Both vectors hold at least 1500, so n never exceeds their length,
        // and equal lengths keep the pairs aligned.
        const auto tail = [&](const std::vector<T>& v) { return std::vector<T>(v.end() - static_cast<std::ptrdiff_t>(n), v.end()); };
        expect_rule(op, tail(a), tail(b), what);
      }
      // A constant on either side, in runs shorter and longer than the staging threshold.
      for (std::size_t n : {5u, 200u}) {
        const T c = edges[n % edges.size()];
        const std::vector<T> head(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
        // The constant spelled out as a plain vector, which the reference reads. The builders
        // below ignore the array made from it and put a constant node in its place, so both sides
        // describe the same values.
        const std::vector<T> cs(n, c);
        expect_rule(op, cs, head, what + " constant a", [&](ArrayStorageAny, ArrayStorageAny y) {
          return must(make_compare(op, constant(c, n), std::move(y)));
        });
        expect_rule(op, head, cs, what + " constant b", [&](ArrayStorageAny x, ArrayStorageAny) {
          return must(make_compare(op, std::move(x), constant(c, n)));
        });
      }
    });
  }
}

// ---- pinned rules ----

template <class T>
T extremum(Op op, T x, T y) {
  // One-element arrays on both sides. The result is read as T, so op must be Maximum or Minimum;
  // the comparisons give bool.
  return read_all<T>(must(make_compare(op, plain_array<T>({x}, {1}), plain_array<T>({y}, {1}))))[0];
}
// Takes and returns f16 patterns, so that a NaN payload or the sign of a zero is visible in the
// result.
std::uint16_t h(Op op, std::uint16_t x, std::uint16_t y) {
  return extremum(op, f16::from_bits(x), f16::from_bits(y)).bits();
}
// EXPECT_EQ on the floats themselves would take -0.0 for 0.0 and find a NaN unequal to itself, so
// results are compared as integers of the same width.
template <class T>
auto bits(T x) {
  return std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(x);
}
bool test(Op op, std::uint16_t x, std::uint16_t y) {
  return read_all<Bool>(must(make_compare(op, plain_array<f16>({f16::from_bits(x)}, {1}),
                                          plain_array<f16>({f16::from_bits(y)}, {1}))))[0]
      .value();
}

TEST(ComparePinned, TiesAndNaNs) {
  constexpr auto kMax = Op::Maximum, kMin = Op::Minimum;
  // Ties: f32 and f64 give the second operand's bits, f16 the first's, for both kernels.
  for (Op op : {kMax, kMin}) {
    // Neither kernel orders zeros by sign. They compare equal, so even Maximum of 0.0 and -0.0
    // gives -0.0, simply because it stands second.
    EXPECT_EQ(bits(extremum(op, 0.0f, -0.0f)), 0x80000000u);
    EXPECT_EQ(bits(extremum(op, -0.0f, 0.0f)), 0u);
    EXPECT_EQ(bits(extremum(op, 0.0, -0.0)), std::uint64_t{1} << 63);
    EXPECT_EQ(bits(extremum(op, -0.0, 0.0)), 0u);
    EXPECT_EQ(h(op, 0x0000, 0x8000), 0x0000);
    EXPECT_EQ(h(op, 0x8000, 0x0000), 0x8000);
  }
  // Every NaN, either side or both, gives the positive canonical quiet NaN.
  for (Op op : {kMax, kMin}) {
    // A quiet NaN with a payload, a negative quiet one, a signalling one and one with all bits
    // set. Neither sign nor payload may reach the result.
    for (std::uint32_t nan : {0x7fc00001u, 0xffc00000u, 0x7f800001u, 0xffffffffu}) {
      const float f = std::bit_cast<float>(nan);
      EXPECT_EQ(bits(extremum(op, f, 1.0f)), 0x7fc00000u);
      EXPECT_EQ(bits(extremum(op, 1.0f, f)), 0x7fc00000u);
      EXPECT_EQ(bits(extremum(op, f, f)), 0x7fc00000u);
    }
    for (std::uint64_t nan : {0x7ff0000000000001u, 0xfff8000000000000u, 0x7ff8000000000123u}) {
      const double d = std::bit_cast<double>(nan);
      EXPECT_EQ(bits(extremum(op, d, 2.0)), 0x7ff8000000000000u);
      EXPECT_EQ(bits(extremum(op, 2.0, d)), 0x7ff8000000000000u);
    }
    for (std::uint16_t nan : {0x7c01, 0xfe00, 0xffff}) {
      EXPECT_EQ(h(op, nan, 0x3c00), 0x7e00);
      EXPECT_EQ(h(op, 0x3c00, nan), 0x7e00);
    }
  }
  // Infinities, subnormals and negative halves order by value.
  EXPECT_EQ(h(kMax, 0x7c00, 0x7bff), 0x7c00);
  EXPECT_EQ(h(kMin, 0xfc00, 0xfbff), 0xfc00);
  EXPECT_EQ(h(kMax, 0x0001, 0x8001), 0x0001);
  EXPECT_EQ(h(kMax, 0x03ff, 0x0400), 0x0400);
  // -1 against -2. Among negatives the larger pattern is the smaller value, so a kernel ordering
  // raw bits as unsigned would pick 0xc000 here.
  EXPECT_EQ(h(kMax, 0xbc00, 0xc000), 0xbc00);
  EXPECT_EQ(h(kMin, 0xbc00, 0xc000), 0xc000);
  // The smallest subnormals of each sign. If they were flushed to zero this would be a tie, and
  // Maximum would give the second operand in place of the first.
  EXPECT_EQ(bits(extremum(kMax, std::bit_cast<float>(1u), std::bit_cast<float>(0x80000001u))), 1u);
  EXPECT_EQ(bits(extremum(kMin, std::bit_cast<float>(1u), std::bit_cast<float>(0x80000001u))), 0x80000001u);
  EXPECT_EQ(extremum(kMax, -INFINITY, INFINITY), INFINITY);
  EXPECT_EQ(extremum(kMin, -INFINITY, INFINITY), -INFINITY);

  // f16 tests on patterns.
  for (std::uint16_t nan : {0x7c01, 0x7e00, 0xfe00, 0xffff}) {
    // The NaN paired with itself matters most: the two patterns are identical, yet Equal and
    // LessEqual must be false.
    for (Op op : {Op::Less, Op::LessEqual, Op::Equal, Op::Greater}) {
      EXPECT_FALSE(test(op, nan, 0x3c00));
      EXPECT_FALSE(test(op, 0x3c00, nan));
      EXPECT_FALSE(test(op, nan, nan));
    }
    EXPECT_TRUE(test(Op::NotEqual, nan, nan));
  }
  // The two zeros have different patterns but one value, so neither is less and they are equal.
  EXPECT_FALSE(test(Op::Less, 0x8000, 0x0000));
  EXPECT_TRUE(test(Op::LessEqual, 0x8000, 0x0000));
  EXPECT_TRUE(test(Op::LessEqual, 0x0000, 0x8000));
  EXPECT_TRUE(test(Op::Equal, 0x0000, 0x8000));
  EXPECT_TRUE(test(Op::Less, 0xfc00, 0x7c00));
  // -1 is below the negative subnormal nearest zero, although its pattern is the larger one.
  EXPECT_TRUE(test(Op::Less, 0xbc00, 0x8001));
  EXPECT_TRUE(test(Op::Less, 0x8001, 0x0001));
  EXPECT_TRUE(test(Op::Less, 0x7bff, 0x7c00));
  EXPECT_FALSE(test(Op::Less, 0x7c00, 0x7c00));
  EXPECT_TRUE(test(Op::LessEqual, 0x7c00, 0x7c00));
  EXPECT_TRUE(test(Op::LessEqual, 0xc000, 0xbc00));
  EXPECT_FALSE(test(Op::LessEqual, 0xbc00, 0xc000));
}

TEST(ComparePinned, IntegersInTheirOwnOrder) {
  const auto less = [](auto x, auto y) {
    using T = decltype(x);
    return read_all<Bool>(must(make_compare(Op::Less, plain_array<T>({x}, {1}), plain_array<T>({y}, {1}))))[0].value();
  };
  // 0xff is 255 here but would be -1 if the bytes were compared as signed, which would turn the
  // answer around.
  EXPECT_FALSE(less(std::uint8_t{0xff}, std::uint8_t{1}));
  EXPECT_TRUE(less(std::int8_t{-1}, std::int8_t{1}));
  EXPECT_TRUE(less(std::int64_t{-1}, std::int64_t{0}));
  EXPECT_FALSE(less(~std::uint64_t{0}, std::uint64_t{0}));
  // The high halves decide, 1 against 0, although the low halves, 0 against 0xffffffff, point the
  // other way.
  EXPECT_FALSE(less(std::int64_t{1} << 32, (std::int64_t{1} << 32) - 1));
  EXPECT_TRUE(less((std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32));
  // Both high halves are 0xffffffff, so the low halves decide: 0xffffffff against 0. Taken as
  // signed they would be -1 against 0 and the wrong operand would win.
  EXPECT_EQ(extremum(Op::Maximum, std::int64_t{-1}, -(std::int64_t{1} << 32)), -1);
  EXPECT_EQ(extremum(Op::Maximum, std::uint64_t{1} << 63, std::uint64_t{1}), std::uint64_t{1} << 63);
  EXPECT_EQ(extremum(Op::Minimum, std::int64_t{std::numeric_limits<std::int64_t>::min()}, std::int64_t{1}),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(extremum(Op::Maximum, std::int32_t{-1}, std::int32_t{0}), 0);
  EXPECT_EQ(extremum(Op::Minimum, std::uint32_t{0xffffffff}, std::uint32_t{0}), 0u);
}

// 64-bit integers whose halves decide in turn: equal high halves leave the low halves to compare
// as unsigned numbers (whose top bits differ here), in the whole-block loop and around it.
TEST(ComparePinned, SixtyFourBitHalves) {
  // The 13 patterns are crossed into 169 pairs. For example 0x80000000'7fffffff and
  // 0x80000000'80000000 share a high half, and their low halves swap order if compared as signed
  // numbers.
  const std::uint64_t pats[] = {0,           1,           0x7fffffff,          0x80000000,         0xffffffff,
                                1ull << 32,  ~0ull,       ~0ull << 32,         0x80000000'7fffffffull,
                                0x7fffffff'80000000ull,  0x80000000'80000000ull, 0x7fffffff'ffffffffull,
                                0x00000001'80000000ull};
  const auto run = [&](auto ty) {
    using T = decltype(ty);
    std::vector<T> a, b;
    for (const std::uint64_t x : pats) {
      for (const std::uint64_t y : pats) {
        a.push_back(static_cast<T>(x));
        b.push_back(static_cast<T>(y));
      }
    }
    // The first six operations, which leaves out Maximum and Minimum.
    for (std::size_t o = 0; o < 6; ++o) expect_rule(kOps[o], a, b, fmt::format("{} over {}", kNames[o], kind_of<T>));
  };
  run(std::int64_t{});
  run(std::uint64_t{});
}

// A bool byte other than 0 and 1 (NumPy memory wrapped as it is) is true; results are 0 or 1.
TEST(ComparePinned, BoolBytesAreTruthValues) {
  // As truth values the pairs are (true, true), (true, true), (false, true) and (true, false). In
  // the first two the bytes differ though the truth is the same.
  const std::vector<Bool> a = {Bool::from_byte(2), Bool::from_byte(0xff), Bool::from_byte(0), Bool::from_byte(1)};
  const std::vector<Bool> b = {Bool::from_byte(1), Bool::from_byte(0x80), Bool::from_byte(7), Bool::from_byte(0)};
  const auto bytes = [&](Op op) {
    // Collects the stored byte and not value(), so that a result of 2 would fail instead of
    // passing as true.
    std::vector<int> out;
    for (Bool v : read_all<Bool>(must(make_compare(op, plain_array<Bool>(a, {4}), plain_array<Bool>(b, {4})))))
      out.push_back(v.byte);
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(bytes(Op::Equal), ElementsAre(1, 1, 0, 0));
  EXPECT_THAT(bytes(Op::NotEqual), ElementsAre(0, 0, 1, 1));
  EXPECT_THAT(bytes(Op::Less), ElementsAre(0, 0, 1, 0));
  EXPECT_THAT(bytes(Op::LessEqual), ElementsAre(1, 1, 1, 0));
  // Comparing raw bytes would call 2 greater than 1 in the first pair; as truth values the two are
  // equal, so the answer is 0.
  EXPECT_THAT(bytes(Op::Greater), ElementsAre(0, 0, 0, 1));
  EXPECT_THAT(bytes(Op::GreaterEqual), ElementsAre(1, 1, 0, 1));
  EXPECT_THAT(bytes(Op::Maximum), ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(bytes(Op::Minimum), ElementsAre(1, 1, 0, 0));
}

}  // namespace
}  // namespace kol
