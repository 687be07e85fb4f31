// The two-operand node and the arithmetic operations through their builder tables: construction
// (shape check, hints, tree), which kinds have a node, every rule against an independent reference
// (wide integer arithmetic, the operation written out in its precision, the C library) in all four
// loop variants and with a broadcast operand, the division failures as internal failures that leave
// the node readable, and unary sources held directly so the chain runs in one pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <math.h>

#include <bit>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/binary/kernels.h"
#include "kol/ops/cast/cast.h"
#include "kol/ops/elementwise/make_node.h"
#include "kol/ops/elementwise/op2.h"
#include "kol/ops/unary/kernels.h"
#include "kol/storage/scalar.h"
#include "kol/util/assert.h"
#include "test_util.h"

namespace kol {
namespace {

using ops::binary::make_pow;
using storage::ArrayStorageAny;
using testing::edge_values;
using testing::plain_array;
using testing::bytes_of;
using testing::must;
using testing::read_all;
using testing::Build2;
using testing::check_loops2;
using testing::constant;

// The operations as this file names them, each with its row.
enum class Op { Add, Sub, Mul, Div };
// Hands out the builder row itself rather than a finished node, so the same switch serves both
// `make_arith` and the table test that looks for null entries. The span's fixed extent ties its
// length to the number of scalar kinds, and a kind's integer value is the index.
std::span<const ops::NodeBuilder2, kNumScalarKinds> row_of(Op op) {
  switch (op) {
    case Op::Add: return ops::binary::kRow<ops::binary::AddKernel>;
    case Op::Sub: return ops::binary::kRow<ops::binary::SubKernel>;
    case Op::Mul: return ops::binary::kRow<ops::binary::MulKernel>;
    case Op::Div: return ops::binary::kRow<ops::binary::DivKernel>;
  }
  // Reached only if `op` holds something other than the four enumerators, since each case returns.
  std::abort();
}
// The result has two layers. An empty optional means no node exists for these dtypes, as with f32
// plus f64; a present optional holding an error means the builder was found but refused the
// operands, as with unequal shapes.
std::optional<Result<ArrayStorageAny>> make_arith(Op op, ArrayStorageAny a, ArrayStorageAny b) {
  return ops::build_same_kind(row_of(op), std::move(a), std::move(b));
}

// These two arrays and the enum must stay in the same order: one test walks both arrays by
// position, another indexes `kNames` with the enumerator's integer value.
constexpr Op kOps[] = {Op::Add, Op::Sub, Op::Mul, Op::Div};
constexpr const char* kNames[] = {"Add", "Sub", "Mul", "Div"};

// ---- construction ----

TEST(BinaryNode, ShapesMustMatchExactly) {
  const auto mismatch = [](std::vector<std::uint64_t> sa, std::vector<std::uint64_t> sb) {
    // The product over an empty shape stays 1, so a 0-d operand gets one element. Each pair tested
    // below has equal element counts (6 and 6, 3 and 3, 1 and 1), which leaves the shape as the
    // only difference.
    std::size_t na = 1, nb = 1;
    for (auto e : sa) na *= e;
    for (auto e : sb) nb *= e;
    auto r = make_arith(Op::Add, plain_array<float>(std::vector<float>(na), sa),
                        plain_array<float>(std::vector<float>(nb), sb));
    // The optional must be filled here: f32 has an addition builder, and the mismatch has to
    // surface in the inner Result.
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), ErrorKind::InvalidArgument);
    return std::string(r->error().message());
  };
  EXPECT_EQ(mismatch({2, 3}, {3, 2}), "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]");
  // Equal counts and a leading extent of 1 do not help: [3] is not stretched to [1, 3], nor [] to
  // [1]. Callers must broadcast beforehand.
  EXPECT_EQ(mismatch({3}, {1, 3}), "Op2 shape mismatch between `a` [3] and `b` [1, 3]");
  EXPECT_EQ(mismatch({}, {1}), "Op2 shape mismatch between `a` [] and `b` [1]");

  // A node that stores its operands exchanged names the caller's shapes, and lists its children,
  // in the caller's order.
  using V = ops::IntoTypeOf<float>;
  using Node = ops::Op2<V, V, ops::binary::SubKernel, "Sub">;
  // The `true` argument asks for the operands to be stored exchanged, yet the message must still
  // call the first argument `a` with shape [2, 3].
  auto r = ops::make_node2<Node, true>(plain_array<float>(std::vector<float>(6), {2, 3}),
                                       plain_array<float>(std::vector<float>(6), {3, 2}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]");
  // With exchanged storage the kernel sees (1, 10) and (2, 20), giving 1 - 10 = -9 and 2 - 20 =
  // -18.
  auto swapped = ops::make_node2<Node, true>(plain_array<float>({10, 20}, {2}), plain_array<float>({1, 2}, {2}));
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(read_all<float>(*swapped), (std::vector<float>{-9, -18}));  // stored (b, a): b - a
  // The outer storage is the type-erased wrapper, so its single child is the subtraction node
  // whose children are of interest.
  const auto tree = swapped->info().children()[0]->info();
  ReadContext ctx;
  const IndexRange both[] = {{0, 2}};
  auto first = tree.children()[0]->read_data(both, ctx, nullptr);
  ASSERT_TRUE(first.has_value());
  float v;
  // The buffer exposes raw bytes; copying them out avoids reading a float through a byte pointer.
  std::memcpy(&v, first->data().data(), sizeof v);
  EXPECT_EQ(v, 10.0f);  // the caller's `a` comes first
}

TEST(BinaryNode, TreeSpecAndDtype) {
  auto add = must(make_arith(Op::Add, plain_array<double>({1, 2}, {2}), plain_array<double>({3, 4}, {2})));
  ASSERT_EQ(add.info().name(), "Any");
  const auto info = add.info().children()[0]->info();
  EXPECT_EQ(info.name(), "Add");
  ASSERT_EQ(info.children().size(), 2u);
  // Each operand passes through the same chain: a typed adapter, the erased wrapper, then the
  // plain array.
  for (const auto* child : info.children()) {
    const auto view = child->info();
    EXPECT_EQ(view.name(), "IntoType");
    ASSERT_EQ(view.children().size(), 1u);
    const auto any = view.children()[0]->info();
    EXPECT_EQ(any.name(), "Any");
    ASSERT_EQ(any.children().size(), 1u);
    EXPECT_EQ(any.children()[0]->info().name(), "Plain");
  }
  // One for the node plus one for each plain operand; the adapters and wrappers add nothing.
  EXPECT_EQ(add.spec().dynamic().cost, 3.0f);
  EXPECT_EQ(read_all<double>(add), (std::vector<double>{4, 6}));

  // The dtypes may differ for powers, and the base decides the result: f64 raised to i32 stays
  // f64.
  auto pow = must(make_pow(plain_array<double>({2}, {1}), plain_array<std::int32_t>({3}, {1})));
  EXPECT_EQ(pow.dtype(), Ty<double>::dtype());
  EXPECT_EQ(pow.info().children()[0]->info().name(), "Pow");
  EXPECT_EQ(read_all<double>(pow)[0], 8.0);
  // Integer division stays in its own kind instead of promoting to a float.
  auto div = must(make_arith(Op::Div, plain_array<std::int64_t>({7}, {1}), plain_array<std::int64_t>({2}, {1})));
  EXPECT_EQ(div.dtype(), Ty<std::int64_t>::dtype());

  // 0-d operands make a 0-d node of one element; an extent of 0 stays.
  auto scalar = must(make_arith(Op::Mul, plain_array<float>({3}, {}), plain_array<float>({4}, {})));
  EXPECT_TRUE(scalar.shape().empty());
  ReadContext ctx;
  // A 0-d array takes an empty list of ranges, one range per dimension, and still yields one
  // element.
  auto buf = scalar.read_data({}, ctx, nullptr);
  ASSERT_TRUE(buf.has_value());
  float v;
  std::memcpy(&v, buf->data().data(), 4);
  EXPECT_EQ(v, 12.0f);
  auto empty = must(make_arith(Op::Sub, plain_array<float>({}, {0, 2}), plain_array<float>({}, {0, 2})));
  EXPECT_EQ(empty.shape()[0], 0u);
  // The first range is empty, so the region covers no elements even though the second spans two;
  // the read must succeed rather than reject it.
  const IndexRange none[] = {{0, 0}, {0, 2}};
  EXPECT_TRUE(empty.read_data(none, ctx, nullptr).has_value());
}

TEST(BinaryNode, OutBufferIsCheckedBeforeAnyRead) {
  auto add = must(make_arith(Op::Add, plain_array<float>({1, 2}, {2}), plain_array<float>({3, 4}, {2})));
  ReadContext ctx;
  const IndexRange region[] = {{0, 2}};
  std::vector<std::byte> mem(64);
  // The region needs 8 bytes and the memory has 64, so room is not the issue: two strides are
  // given for an array of one dimension.
  auto two_dims = storage::StridedBuf::writable(mem, {8, 4});
  auto r = add.read_data(region, ctx, &two_dims);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "out buffer has 2 strides but array has 1 dimensions");
}

// ---- tables ----

std::string kinds_with(std::span<const ops::NodeBuilder2, kNumScalarKinds> row) {
  // Turns a row into text by mapping each filled index back to its kind, so a failing comparison
  // shows the kinds by name. The separator is added only once something has been written, which
  // keeps the string free of a leading space.
  std::string s;
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (row[k] != nullptr) s += fmt::format("{}{}", s.empty() ? "" : " ", static_cast<ScalarKind>(k));
  }
  return s;
}

TEST(BinaryTable, KindsWithANode) {
  // Kinds appear in table order, so this pins the order as well as the set. The boolean kind,
  // which the value tests skip, has no arithmetic node.
  const std::string numeric = "i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 Complex<f32> Complex<f64>";
  for (Op op : kOps) EXPECT_EQ(kinds_with(row_of(op)), numeric);
  std::vector<std::string> pairs;
  const auto& table = ops::binary::kPowTable;
  // The outer index is the base and the inner one the exponent. Integer bases take an unsigned
  // exponent of at most 32 bits, floats take i32 or their own kind, and f16 and complex bases have
  // none.
  for (std::size_t a = 0; a < table.size(); ++a) {
    for (std::size_t e = 0; e < table[a].size(); ++e) {
      if (table[a][e] != nullptr) pairs.push_back(fmt::format("{}^{}", static_cast<ScalarKind>(a), static_cast<ScalarKind>(e)));
    }
  }
  EXPECT_THAT(pairs, ::testing::ElementsAre("i8^u8", "i16^u16", "i32^u32", "i64^u32", "u8^u8", "u16^u16", "u32^u32",
                                            "u64^u32", "f32^i32", "f32^f32", "f64^i32", "f64^f64"));
  // Operands of two dtypes have no arithmetic node.
  EXPECT_FALSE(make_arith(Op::Add, plain_array<float>({1}, {1}), plain_array<double>({1}, {1})).has_value());
  // f32^f64 is absent from the table above, so the optional is empty and no Result is produced.
  EXPECT_FALSE(make_pow(plain_array<float>({1}, {1}), plain_array<double>({1}, {1})).has_value());
}

// ---- values ----

template <class T>
std::vector<T> samples(std::size_t n, std::uint32_t seed) {
  // The edge values come first and random values fill the rest up to `n`. Two calls with different
  // seeds therefore share the same beginning, and differ only after it.
  std::vector<T> v = edge_values<T>();
  std::mt19937_64 rng(seed);
  while (v.size() < n) {
    if constexpr (std::is_integral_v<T>) {
      // Truncating 64 random bits reaches the whole range of the type, negative values included.
      v.push_back(static_cast<T>(rng()));
    } else if constexpr (std::is_same_v<T, f16>) {
      // Random bit patterns rather than random numbers, so NaNs, infinities and subnormals turn up
      // as well.
      v.push_back(f16::from_bits(static_cast<std::uint16_t>(rng())));
    } else if constexpr (std::is_floating_point_v<T>) {
      // These draws are finite; infinities and NaNs can come only from the edge values.
      std::uniform_real_distribution<T> d(-1000, 1000);
      v.push_back(d(rng));
    } else {
      using C = decltype(T::re);
      std::uniform_real_distribution<C> d(-1000, 1000);
      // Braced initialisation evaluates left to right, so the real part always takes the earlier
      // draw and a seed gives repeatable samples.
      v.push_back(T{d(rng), d(rng)});
    }
  }
  // Trims the list when there are more edge values than `n`, as the loop above only grows it.
  v.resize(n);
  return v;
}

// A float NaN with its quiet bit set, from its bits.
template <class C>
C quieted(C x) {
  using Bits = std::conditional_t<sizeof(C) == 4, std::uint32_t, std::uint64_t>;
  // The shift lands on the top stored mantissa bit: 24 - 2 = 22 for float, 53 - 2 = 51 for double.
  // So 0x7f800005 becomes 0x7fc00005, with sign and payload kept, and a NaN that is already quiet
  // is unchanged.
  return std::bit_cast<C>(std::bit_cast<Bits>(x) | Bits(1) << (std::numeric_limits<C>::digits - 2));
}

// A sum or product of two floats: the first NaN operand, quieted, else one rounded operation.
template <class C>
C sum_or_product(Op op, C x, C y) {
  // Only a NaN differs from itself. Testing `x` before `y` is what makes the first operand win
  // when both are NaN.
  if (x != x) return quieted(x);
  if (y != y) return quieted(y);
  volatile C p = x, q = y;
  return op == Op::Add ? p + q : p * q;
}

// The independent reference of each rule.
template <class T>
T reference(Op op, T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type keeps the bit pattern, and the wide type avoids overflow:
    // even (2^64 - 1)^2 fits in 128 bits. Narrowing afterwards gives the wrapped result, so 0 - 1
    // in u8 becomes 255.
    const unsigned __int128 x = static_cast<U>(a), y = static_cast<U>(b);
    switch (op) {
      case Op::Add: return static_cast<T>(static_cast<U>(x + y));
      case Op::Sub: return static_cast<T>(static_cast<U>(x - y));
      case Op::Mul: return static_cast<T>(static_cast<U>(x * y));
      case Op::Div: {
        // A signed 128-bit value holds both the i64 minimum and the u64 maximum. The divisor must
        // not be zero, which callers ensure with `divisible`.
        const __int128 p = a, q = b;  // both in range of the wide type, truncating division
        return static_cast<T>(p / q);
      }
    }
  } else if constexpr (std::is_same_v<T, f16>) {
    // Computes in f32 and then rounds to half. With 24 significant bits against 11, f32 meets the
    // known 2p + 2 condition, so the second rounding does not disturb the result.
    return f16(reference(op, a.to_f32(), b.to_f32()));
  } else if constexpr (std::is_floating_point_v<T>) {
    volatile T x = a, y = b;  // one rounded operation, no contraction or folding
    switch (op) {
      // Sums and products go through the helper because their NaN choice is fixed; differences and
      // quotients take whatever the plain operation yields.
      case Op::Add: return sum_or_product(op, a, b);
      case Op::Sub: return x - y;
      case Op::Mul: return sum_or_product(op, a, b);
      case Op::Div: return x / y;
    }
  } else {
    using C = decltype(T::re);
    const C ar = a.re, ai = a.im, br = b.re, bi = b.im;
    // The complex formulas are built from the scalar reference, so every intermediate is rounded
    // by itself and the NaN rule for sums and products carries over. Operand order inside these
    // calls matters for that reason.
    const auto add = [](C x, C y) { return reference(Op::Add, x, y); };
    const auto sub = [](C x, C y) { return reference(Op::Sub, x, y); };
    const auto mul = [](C x, C y) { return reference(Op::Mul, x, y); };
    switch (op) {
      case Op::Add: return T{add(ar, br), add(ai, bi)};
      case Op::Sub: return T{sub(ar, br), sub(ai, bi)};
      // For (1 + 2i)(3 + 4i) this gives 3 - 8 = -5 and 4 + 6 = 10.
      case Op::Mul: return T{sub(mul(ar, br), mul(ai, bi)), add(mul(ar, bi), mul(ai, br))};
      case Op::Div: {
        // The squared magnitude of the divisor is formed without scaling, so it can overflow or
        // underflow where the true quotient would be representable; HalfAndComplexPinned checks
        // both outcomes.
        const C d = add(mul(br, br), mul(bi, bi));
        const C re = add(mul(ar, br), mul(ai, bi)), im = sub(mul(ai, br), mul(ar, bi));
        return T{reference(Op::Div, re, d), reference(Op::Div, im, d)};
      }
    }
  }
  return T{};
}

// Tells whether a pair yields a value at all. Integer division by zero fails, and so does the
// signed minimum over -1: for i8, 128 does not fit. Floats and complex numbers always give a
// result.
template <class T>
bool divisible(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    if (b == 0) return false;
    if constexpr (std::is_signed_v<T>) return !(a == std::numeric_limits<T>::min() && b == T(-1));
  }
  return true;
}

// Every rule on every kind, over edge values crossed with samples, equals the reference in every
// loop variant, at group and block edges, and against a constant second operand.
TEST(BinaryValues, EveryRuleInEveryLoopVariant) {
  for (std::size_t o = 0; o < 4; ++o) {
    const Op op = kOps[o];
    for_each_element_type([&](auto ty) {
      using T = typename decltype(ty)::type;
      if constexpr (!std::is_same_v<T, Bool>) {
        // Both lists begin with the same edge values in the same order, so there an edge meets
        // only itself; the nested loop below adds the remaining pairings.
        std::vector<T> as = samples<T>(2000, 1), bs = samples<T>(2000, 2);
        // Every edge value meets every edge value once.
        const auto edges = edge_values<T>();
        for (const T& x : edges) {
          for (const T& y : edges) {
            as.push_back(x);
            bs.push_back(y);
          }
        }
        std::vector<T> a, b, expected;
        for (std::size_t i = 0; i < as.size(); ++i) {
          // The filter applies to every operation, not just division. Dropping whole pairs keeps
          // `a`, `b` and `expected` aligned by index.
          if (!divisible(as[i], bs[i])) continue;
          a.push_back(as[i]);
          b.push_back(bs[i]);
          expected.push_back(reference(op, as[i], bs[i]));
        }
        const std::string what = fmt::format("{} over {}", kNames[o], kind_of<T>);
        const Build2 build = [op](ArrayStorageAny x, ArrayStorageAny y) { return must(make_arith(op, std::move(x), std::move(y))); };
        check_loops2(build, a, b, expected, what);
        // Lengths sit on and around powers of two, so full blocks, leftover groups and single
        // trailing elements all occur, along with the empty array.
        for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 259u}) {
          // Takes the last `n` elements, where the crossed edge pairs were appended, so short runs
          // meet edge values rather than random ones.
          const auto tail = [&](const std::vector<T>& v) { return std::vector<T>(v.end() - static_cast<std::ptrdiff_t>(n), v.end()); };
          check_loops2(build, tail(a), tail(b), tail(expected), what);
        }
        // A constant second operand, in runs shorter and longer than the staging threshold.
        for (std::size_t n : {5u, 200u}) {
          // Taken from the filtered `b`, so for integers the constant is never zero.
          const T c = b[b.size() / 2];
          std::vector<T> want(n);
          // The expected values are recomputed because each `a[i]` now meets `c` instead of its
          // own partner.
          for (std::size_t i = 0; i < n; ++i) want[i] = reference(op, a[i], c);
          auto node = must(make_arith(op, testing::spread_array(Ty<T>::dtype(), bytes_of(a), n, 1), constant(c, n)));
          testing::check_reads(node, sizeof(T), bytes_of(want), n, what + " constant b");
        }
      }
    });
  }
}

// Two NaNs of different sign and payload, in every element of runs that fill blocks, groups and
// tails, in every loop variant and beside a constant: a sum or product (and a complex quotient,
// through its products) is always the first operand's NaN, quieted.
TEST(BinaryValues, TwoNansGiveTheFirstOperandsEverywhere) {
  const auto check = [](auto nan_a, auto nan_b, auto quiet_a) {
    using T = decltype(nan_a);
    for (Op op : {Op::Add, Op::Mul, Op::Div}) {
      // Real quotients are left out because only sums and products promise the first NaN; a
      // complex quotient inherits it from the products in its numerator.
      if (op == Op::Div && !std::is_same_v<T, Complex<float>> && !std::is_same_v<T, Complex<double>>) continue;
      const std::string what = fmt::format("{} over {}", kNames[static_cast<int>(op)], kind_of<T>);
      const Build2 build = [op](ArrayStorageAny x, ArrayStorageAny y) { return must(make_arith(op, std::move(x), std::move(y))); };
      for (std::size_t n : {1u, 3u, 4u, 5u, 8u, 9u, 16u, 33u, 65u, 259u}) {
        check_loops2(build, std::vector<T>(n, nan_a), std::vector<T>(n, nan_b), std::vector<T>(n, quiet_a), what);
        // The broadcast operand comes first here, so a loop that swapped its operands to put the
        // constant second would return the wrong NaN.
        auto node = must(make_arith(op, constant(nan_a, n), testing::spread_array(Ty<T>::dtype(), bytes_of(std::vector<T>(n, nan_b)), n, 1)));
        testing::check_reads(node, sizeof(T), bytes_of(std::vector<T>(n, quiet_a)), n, what + " constant a");
      }
    }
  };
  const float fa = std::bit_cast<float>(0x7f800005u), fb = std::bit_cast<float>(0xffc00002u);  // a signalling
  // Both doubles are already quiet, so the expected result is `da` itself.
  const double da = std::bit_cast<double>(0x7ff8000000000001ull), db = std::bit_cast<double>(0xfff8000000000002ull);
  const float fqa = std::bit_cast<float>(0x7fc00005u);
  check(fa, fb, fqa);
  check(da, db, da);
  check(f16::from_bits(0x7e01), f16::from_bits(0xfe02), f16::from_bits(0x7e01));
  // Bit 9 is the quiet bit of a half: the signalling 0x7c01 must come out as 0x7e01.
  check(f16::from_bits(0x7c01), f16::from_bits(0xfe02), f16::from_bits(0x7e01));
  // Both parts carry the same NaN, so the expected value is the same whichever part of `a` reaches
  // the result first.
  check(Complex<float>{fa, fa}, Complex<float>{fb, fb}, Complex<float>{fqa, fqa});
  check(Complex<double>{da, da}, Complex<double>{db, db}, Complex<double>{da, da});
}

TEST(BinaryValues, PinnedIntegerResults) {
  const auto one = [](Op op, auto a, auto b) {
    using T = decltype(a);
    return read_all<T>(must(make_arith(op, plain_array<T>({a}, {1}), plain_array<T>({b}, {1}))))[0];
  };
  using L64 = std::numeric_limits<std::int64_t>;
  EXPECT_EQ(one(Op::Add, L64::max(), std::int64_t{1}), L64::min());
  EXPECT_EQ(one(Op::Add, ~std::uint64_t{0}, std::uint64_t{1}), 0u);
  EXPECT_EQ(one(Op::Sub, std::uint64_t{0}, std::uint64_t{1}), ~std::uint64_t{0});
  EXPECT_EQ(one(Op::Sub, L64::min(), std::int64_t{1}), L64::max());
  // (2^64 - 1)^2 = 2^128 - 2^65 + 1, whose low 64 bits are 1.
  EXPECT_EQ(one(Op::Mul, ~std::uint64_t{0}, ~std::uint64_t{0}), 1u);
  EXPECT_EQ(one(Op::Mul, std::int64_t{1} << 62, std::int64_t{2}), L64::min());
  // 65535^2 = 4294836225 exceeds a 32-bit int, to which u16 operands would promote, so a kernel
  // cannot multiply them directly; the low 16 bits are 1.
  EXPECT_EQ(one(Op::Mul, std::uint16_t{65535}, std::uint16_t{65535}), 1u);
  EXPECT_EQ(one(Op::Mul, std::int8_t{-128}, std::int8_t{-1}), -128);
  // Division truncates toward zero: -3.5 becomes -3, where flooring would give -4.
  EXPECT_EQ(one(Op::Div, std::int64_t{-7}, std::int64_t{2}), -3);
  EXPECT_EQ(one(Op::Div, std::int64_t{7}, std::int64_t{-2}), -3);
  EXPECT_EQ(one(Op::Div, std::int64_t{-7}, std::int64_t{-2}), 3);
  // Read as signed, the dividend would be -1 and the quotient 0, so this catches a signed division
  // on u64.
  EXPECT_EQ(one(Op::Div, ~std::uint64_t{0}, std::uint64_t{2}), (std::uint64_t{1} << 63) - 1);
  EXPECT_EQ(one(Op::Div, std::uint16_t{65535}, std::uint16_t{2}), 32767u);
  // The same bits as i8 would be -128 / -1, the overflow case; unsigned it is simply 0.
  EXPECT_EQ(one(Op::Div, std::uint8_t{128}, std::uint8_t{255}), 0u);
}

template <class A, class E>
A pow1(A a, E e) {
  // One-element arrays on both sides; the result is read as the base's type, which is the dtype of
  // a power node.
  return read_all<A>(must(make_pow(plain_array<A>({a}, {1}), plain_array<E>({e}, {1}))))[0];
}

TEST(BinaryValues, PowersWrapAndFollowTheirRules) {
  using u16 = std::uint16_t;
  using i16 = std::int16_t;
  // Zero to the power zero is 1.
  EXPECT_EQ(pow1(i16(0), u16(0)), 1);
  EXPECT_EQ(pow1(i16(0), u16(3)), 0);
  EXPECT_EQ(pow1(i16(2), u16(15)), -32768);
  EXPECT_EQ(pow1(u16(2), u16(15)), 32768);
  EXPECT_EQ(pow1(u16(2), u16(16)), 0);
  // 3^10 = 59049, and 59049 - 65536 = -6487; the unsigned base below keeps 59049.
  EXPECT_EQ(pow1(i16(3), u16(10)), -6487);
  EXPECT_EQ(pow1(u16(3), u16(10)), 59049);
  EXPECT_EQ(pow1(i16(-3), u16(3)), -27);
  EXPECT_EQ(pow1(i16(-1), u16(65535)), -1);
  EXPECT_EQ(pow1(u16(65535), u16(2)), 1);
  // 243 - 256 = -13 in i8, and below 729 - 512 = 217 in u8.
  EXPECT_EQ(pow1(std::int8_t(3), std::uint8_t(5)), -13);
  EXPECT_EQ(pow1(std::uint8_t(3), std::uint8_t(6)), 217);
  EXPECT_EQ(pow1(std::int32_t(2), std::uint32_t(31)), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(pow1(std::int64_t(2), std::uint32_t(63)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(pow1(std::uint64_t(2), std::uint32_t(64)), 0u);
  // 3^40 lies between 2^63 and 2^64, so it fits u64 but wraps to a negative i64; one more factor
  // of 3 wraps u64 too.
  std::uint64_t p40 = 1;
  for (int i = 0; i < 40; ++i) p40 *= 3;
  EXPECT_EQ(pow1(std::uint64_t(3), std::uint32_t(40)), p40);
  EXPECT_EQ(pow1(std::int64_t(3), std::uint32_t(40)), static_cast<std::int64_t>(p40));
  EXPECT_EQ(pow1(std::uint64_t(3), std::uint32_t(41)), p40 * 3);
  // The largest u32 exponent is odd, hence -1. It must be treated as unsigned, since its bits read
  // as i32 mean -1.
  EXPECT_EQ(pow1(std::int64_t(-1), std::uint32_t(4294967295u)), -1);
  EXPECT_EQ(pow1(std::uint64_t(1), std::uint32_t(4294967295u)), 1u);

  // Integer exponents of floats: repeated squaring, the reciprocal last.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(pow1(float(std::nanf("")), std::int32_t(0)), 1.0f);
  EXPECT_EQ(pow1(float(0.0f), std::int32_t(-1)), inf);
  // The sign of zero survives an odd power, so the reciprocal is -inf; squaring for the exponent
  // -2 gives +0 first, hence +inf below.
  EXPECT_EQ(pow1(float(-0.0f), std::int32_t(-1)), -inf);
  EXPECT_EQ(pow1(float(-0.0f), std::int32_t(-2)), inf);
  EXPECT_EQ(pow1(float(2.0f), std::int32_t(-1)), 0.5f);
  EXPECT_EQ(pow1(float(2.0f), std::int32_t(2147483647)), inf);
  // The magnitude 2^31 does not fit in an i32, so the exponent cannot just be negated in its own
  // type. The power overflows to infinity and its reciprocal is 0.
  EXPECT_EQ(pow1(float(2.0f), std::int32_t(std::numeric_limits<std::int32_t>::min())), 0.0f);
  // 10^39 overflows f32 before the reciprocal is taken, so the result is 0 although 1e-39 is
  // representable as a subnormal. The f64 case with -309 behaves likewise.
  EXPECT_EQ(pow1(float(10.0f), std::int32_t(-39)), 0.0f);
  EXPECT_EQ(pow1(double(10.0), std::int32_t(-309)), 0.0);
  EXPECT_EQ(pow1(double(-2.0), std::int32_t(3)), -8.0);
  // Float exponents: the C library.
  EXPECT_TRUE(std::isnan(pow1(double(-8.0), double(1.0 / 3))));
  EXPECT_EQ(pow1(double(-8.0), double(3.0)), -512.0);
  // The C library defines pow(x, 0) and pow(1, y) as 1 even for a NaN argument.
  EXPECT_EQ(pow1(double(std::nan("")), double(0.0)), 1.0);
  EXPECT_EQ(pow1(double(1.0), double(std::nan(""))), 1.0);
  EXPECT_EQ(pow1(float(0.0f), float(-1.0f)), inf);
  for (double x : {0.5, 1.7, 3.25, 1e10}) {
    for (double y : {-2.5, 0.3, 7.0, 101.1}) {
      // Compared bit for bit, not within a tolerance. The f32 case is held to `powf`, not to a
      // double result rounded down.
      EXPECT_TRUE(testing::same_bits(pow1(double(x), double(y)), ::pow(x, y)));
      EXPECT_TRUE(testing::same_bits(pow1(float(float(x)), float(float(y))), ::powf(float(x), float(y))));
    }
  }
}

TEST(BinaryValues, HalfAndComplexPinned) {
  const auto h = [](Op op, std::uint16_t a, std::uint16_t b) {
    return read_all<f16>(must(make_arith(op, plain_array<f16>({f16::from_bits(a)}, {1}),
                                         plain_array<f16>({f16::from_bits(b)}, {1}))))[0]
        .bits();
  };
  // The sum 65519 lies just under 65520, the midpoint between the largest half and 65536, so it
  // rounds back; adding 16 hits the midpoint, and ties to even carry it to infinity.
  EXPECT_EQ(h(Op::Add, 0x7bff, 0x4b80), 0x7bff);  // 65504 + 15
  EXPECT_EQ(h(Op::Add, 0x7bff, 0x4c00), 0x7c00);  // 65504 + 16 overflows
  EXPECT_EQ(h(Op::Mul, 0x0001, 0x3800), 0x0000);  // 2^-24 * 0.5 ties to even
  // 0.75 of the smallest subnormal lies past the midpoint and rounds up to it.
  EXPECT_EQ(h(Op::Mul, 0x0001, 0x3a00), 0x0001);
  EXPECT_EQ(h(Op::Div, 0x3c00, 0x4200), 0x3555);  // 1 / 3
  EXPECT_EQ(h(Op::Div, 0xbc00, 0x0000), 0xfc00);
  // Comparing bits separates the two zeros: -0 + -0 keeps its sign, while 0 - 0 is +0.
  EXPECT_EQ(h(Op::Add, 0x8000, 0x8000), 0x8000);
  EXPECT_EQ(h(Op::Sub, 0x0000, 0x0000), 0x0000);

  using C = Complex<double>;
  const auto c = [](Op op, C a, C b) {
    return read_all<C>(must(make_arith(op, plain_array<C>({a}, {1}), plain_array<C>({b}, {1}))))[0];
  };
  EXPECT_EQ(c(Op::Mul, C{1, 2}, C{3, 4}), (C{-5, 10}));
  // The imaginary part is inf * 0 + 0 * 1, which is NaN. The plain formula stands, with no
  // recovery step for infinities.
  const C inf_times = c(Op::Mul, C{INFINITY, 0}, C{1, 0});
  EXPECT_EQ(inf_times.re, INFINITY);
  EXPECT_TRUE(std::isnan(inf_times.im));
  // The divisor's squared magnitude overflows to infinity, so both parts become 0 although the
  // true quotient is 1e-200.
  const C tiny = c(Op::Div, C{1, 1}, C{1e200, 1e200});
  EXPECT_EQ(tiny, (C{0, 0}));
  // Here the squared magnitude underflows to 0, and both numerators are 1e-200, so each part is
  // infinite.
  const C huge = c(Op::Div, C{1, 1}, C{1e-200, 0});
  EXPECT_EQ(huge, (C{INFINITY, INFINITY}));
  const C zero = c(Op::Div, C{0, 0}, C{0, 0});
  EXPECT_TRUE(std::isnan(zero.re) && std::isnan(zero.im));
  const C neg = c(Op::Add, C{-0.0, -0.0}, C{-0.0, -0.0});
  // Signs are tested directly because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(neg.re) && std::signbit(neg.im));
}

// ---- division failures ----

std::string read_failure(const ArrayStorageAny& node, std::uint64_t begin, std::uint64_t end, std::size_t out_step) {
  ReadContext ctx;
  const IndexRange region[] = {{begin, end}};
  // Eight bytes per element cover the widest integer kind at any step, and the extra 8 keep the
  // vector non-empty when `out_step` is 0.
  std::vector<std::byte> mem((end - begin) * out_step * 8 + 8);
  auto dst = storage::StridedBuf::writable(mem, {out_step * node.dtype().itemsize()});
  try {
    // Step 0 passes no destination, so the node supplies its own buffer; otherwise results go to
    // `mem`, spaced by the step.
    auto r = node.read_data(region, ctx, out_step == 0 ? nullptr : &dst);
    return r.has_value() ? "ok" : std::string(r.error().message());
  } catch (const InternalError& e) {
    return e.what();
  }
}

TEST(BinaryDivision, FailuresEndTheReadAndLeaveTheNodeUsable) {
  for (std::size_t step : {1u, 2u}) {
    for (std::size_t at : {0u, 3u, 17u, 63u, 64u, 130u}) {
      // 200 elements: blocks of 64 (i16) or 16 (i64), groups of four, and tails.
      std::vector<std::int16_t> a(200, 7), b(200, 2);
      // The only zero divisor. Its positions cover the start and end of a group, both sides of the
      // first 64-element block boundary, and later blocks.
      b[at] = 0;
      auto node = must(make_arith(Op::Div, testing::spread_array(Ty<std::int16_t>::dtype(), bytes_of(a), 200, step),
                                  testing::spread_array(Ty<std::int16_t>::dtype(), bytes_of(b), 200, step)));
      for (std::size_t out_step : {0u, 1u, 2u}) {
        EXPECT_EQ(read_failure(node, 0, 200, out_step), "attempt to divide by zero") << at << " " << step;
      }
      // The regions either side of the zero divisor read fine, before and after the failure.
      if (at > 0) EXPECT_EQ(read_failure(node, 0, at, 0), "ok");
      EXPECT_EQ(read_failure(node, at + 1, 200, 1), "ok");
    }
  }
  using L = std::numeric_limits<std::int64_t>;
  const auto div1 = [](std::int64_t a, std::int64_t b) {
    return read_failure(must(make_arith(Op::Div, plain_array<std::int64_t>({a}, {1}),
                                        plain_array<std::int64_t>({b}, {1}))),
                        0, 1, 0);
  };
  EXPECT_EQ(div1(L::min(), -1), "attempt to divide with overflow");
  // A zero divisor is reported as such even when the dividend is the minimum.
  EXPECT_EQ(div1(L::min(), 0), "attempt to divide by zero");
  EXPECT_EQ(div1(0, 0), "attempt to divide by zero");
  EXPECT_EQ(div1(L::min(), 1), "ok");
  const auto div8 = [](std::int8_t a, std::int8_t b) {
    return read_failure(must(make_arith(Op::Div, plain_array<std::int8_t>({a}, {1}),
                                        plain_array<std::int8_t>({b}, {1}))),
                        0, 1, 0);
  };
  // In i8 the operands promote to int, where -128 / -1 is a harmless 128, so the failure has to
  // come from an explicit range check.
  EXPECT_EQ(div8(-128, -1), "attempt to divide with overflow");
  EXPECT_EQ(read_failure(must(make_arith(Op::Div, plain_array<std::uint64_t>({10, 1}, {2}), constant<std::uint64_t>(0, 2))),
                         0, 2, 0),
            "attempt to divide by zero");
}

TEST(BinaryDivision, PooledBuffersGoBackOnFailure) {
  std::vector<std::int32_t> a(5000, 9), b(5000, 3);
  b[4321] = 0;
  auto node = must(make_arith(Op::Div, plain_array<std::int32_t>(a, {5000}), plain_array<std::int32_t>(b, {5000})));
  ReadContext ctx;
  const IndexRange region[] = {{0, 5000}};
  // The first failing read fills the pool with whatever buffers it needed; the capacities recorded
  // next are the baseline for the second.
  EXPECT_THROW((void)node.read_data(region, ctx, nullptr), InternalError);
  const auto idle = ctx.pool().free_capacities(Alignment::checked(4));
  EXPECT_THROW((void)node.read_data(region, ctx, nullptr), InternalError);
  EXPECT_EQ(ctx.pool().free_capacities(Alignment::checked(4)), idle);  // reused, nothing leaked
  // Stops before element 4321, so the same node and context must still work after two failures.
  const IndexRange good[] = {{0, 4000}};
  EXPECT_TRUE(node.read_data(good, ctx, nullptr).has_value());
}

// ---- fusion ----

TEST(BinaryFusion, UnarySourcesRunInOnePass) {
  // (u8 -> f32 cast) + f32, the cast held directly by the sum.
  using CastU8 = ops::cast::Cast<std::uint8_t, float>;
  using V = ops::IntoTypeOf<float>;
  auto u8 = ops::IntoTypeOf<std::uint8_t>::make(plain_array<std::uint8_t>({1, 2, 255}, {3}));
  auto f = V::make(plain_array<float>({0.5f, 0.25f, -1.0f}, {3}));
  using Sum = ops::Op2<CastU8, V, ops::binary::AddKernel, "Add">;
  // The operands are moved in by their concrete types, with no erased wrapper between cast and
  // sum.
  auto sum = Sum::make(CastU8(std::move(*u8)), std::move(*f));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->info().name(), "Add");
  // The cast is the direct child here; in TreeSpecAndDtype an adapter and a wrapper stand in that
  // place.
  EXPECT_EQ(sum->info().children()[0]->info().name(), "Cast");
  EXPECT_EQ(sum->spec().dynamic().cost, 4.0f);  // 1 + (1 + 1) + 1
  // Negation over the sum, both held directly: one evaluation over the two leaf inputs.
  using Neg = ops::Op1<Sum, ops::unary::NegKernel, "Neg">;
  auto neg = ArrayStorageAny::make(Neg(std::move(*sum)));
  // 1 + 0.5, 2 + 0.25 and 255 - 1, each negated.
  EXPECT_EQ(read_all<float>(neg), (std::vector<float>{-1.5f, -2.25f, -254.0f}));
}

}  // namespace
}  // namespace kol
