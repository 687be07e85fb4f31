/*
 * Checks the casts between scalar kinds: which pairs have a node, what the node reports about
 * itself, and what each conversion yields, often bit by bit. Most tests build a small plain array,
 * wrap it with `make_cast` and read the node back, so values take the same path as a real read.
 * The value tests compare with literals or with the processor's own instructions, while the loop
 * and thread tests compare bulk reads with the scalar `convert`. Both are needed, since an error
 * shared by `convert` and the loops would show only against the former.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "element_test_kit.h"
#include "kol/array/compaction.h"
#include "kol/ops/cast/cast.h"
#include "kol/storage/compact.h"
#include "test_util.h"

namespace kol {
namespace {

using ops::cast::convert;
using ops::cast::has_cast_node;
using ops::cast::make_cast;
using storage::ArrayStorageAny;
using storage::StridedBuf;
using testing::check_loops;
using testing::edge_values;
using testing::full_region;
using testing::read_all;
using testing::plain_array;
using testing::same_bits;

// Converts one value by reading a one-element cast node. The source kind comes from the argument's
// own type, so 2.9f tests f32 and 2.9 tests f64. The two types must form a pair that has a node;
// an identity pair has none, and there would be nothing to read.
template <class D, class S>
D cast_one(S x) {
  auto cast = make_cast(plain_array<S>({x}, {1}), kind_of<D>);
  EXPECT_TRUE(cast.has_value());
  return read_all<D>(*cast)[0];
}

// ---- the pair table, as a literal grid: x a node, = the identity, - refused ----

TEST(CastTable, PairGrid) {
  // Rows and columns in kind order: i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 c64 c128 bool.
  constexpr const char* kGrid[kNumScalarKinds] = {
      "=xxxxxxxxxxxxx",  // i8
      "x=xxxxxxxxxxxx",  // i16
      "xx=xxxxxxxxxxx",  // i32
      "xxx=xxxxxxxxxx",  // i64
      "xxxx=xxxxxxxxx",  // u8
      "xxxxx=xxxxxxxx",  // u16
      "xxxxxx=xxxxxxx",  // u32
      "xxxxxxx=xxxxxx",  // u64
      "xxxxxxxx=xxxxx",  // f16
      "xxxxxxxxx=xxxx",  // f32
      "xxxxxxxxxx=xxx",  // f64
      "-----------=xx",  // Complex<f32>
      "-----------x=x",  // Complex<f64>
      "xxxxxxxxxxxxx=",  // bool
  };
  int nodes = 0;
  // The row is the source and the column the target. Both the identity and the refused pairs are
  // expected to give no node.
  for (std::size_t s = 0; s < kNumScalarKinds; ++s) {
    for (std::size_t d = 0; d < kNumScalarKinds; ++d) {
      const auto sk = static_cast<ScalarKind>(s), dk = static_cast<ScalarKind>(d);
      SCOPED_TRACE(fmt::format("{} -> {}", sk, dk));
      EXPECT_EQ(has_cast_node(sk, dk), kGrid[s][d] == 'x');
      // Turns the kind known at run time into a static type, so that six zero elements of it can
      // be laid out as a 2 by 3 array.
      const ArrayStorageAny source = visit(sk, [](auto ty) {
        using S = typename decltype(ty)::type;
        return plain_array<S>(std::vector<S>(6), {2, 3});
      });
      auto cast = make_cast(source, dk);
      // Asserted, not merely expected, because the code below dereferences the node whenever there
      // is one.
      ASSERT_EQ(cast.has_value(), kGrid[s][d] == 'x');
      if (!cast) continue;
      ++nodes;
      EXPECT_EQ(cast->dtype(), Dtype::new_scalar(dk));
      EXPECT_THAT(cast->shape(), ::testing::ElementsAre(2, 3));
      const auto info = cast->storage().info();
      EXPECT_EQ(info.name(), "Cast");
      ASSERT_EQ(info.children().size(), 1u);
      EXPECT_EQ(info.children()[0]->info().name(), "IntoType");
      EXPECT_EQ(cast->as_compact(), nullptr);
    }
  }
  // The twelve real and bool sources each reach the 13 other kinds, 156 pairs; the two complex
  // ones reach only each other and bool, 4 more.
  EXPECT_EQ(nodes, 160);
}

TEST(CastNode, SpecCostAndShape) {
  storage::ArrayParams params;
  // An explicit block shape on the source lets the test see that the cast passes it on.
  ASSERT_THAT(params.set_block_shape(std::vector<std::uint32_t>{2, 4}), testing::IsOk());
  const ArrayStorageAny source = plain_array<float>(std::vector<float>(24), {4, 6}, params);
  auto cast = make_cast(source, ScalarKind::I16);
  ASSERT_TRUE(cast.has_value());
  // A cast adds 1 to the cost of what it reads, so the chain of two below costs 2 more than the
  // source.
  EXPECT_FLOAT_EQ(cast->spec().cost(), source.spec().cost() + 1.0f);
  const auto want_block = source.spec().block_shape();
  EXPECT_EQ(std::vector<std::uint32_t>(cast->spec().block_shape().begin(), cast->spec().block_shape().end()),
            std::vector<std::uint32_t>(want_block.begin(), want_block.end()));
  EXPECT_EQ(cast->spec().flags(), 0);
  // Compares addresses: the cast refers to the source's shared part and does not hold a copy with
  // equal contents.
  EXPECT_EQ(&cast->spec().shared(), &source.spec().shared());
  auto twice = make_cast(*cast, ScalarKind::F64);
  ASSERT_TRUE(twice.has_value());
  EXPECT_FLOAT_EQ(twice->spec().cost(), source.spec().cost() + 2.0f);
  // A struct or non-natural dtype has no cast node.
  EXPECT_FALSE(make_cast(source, ScalarKind::F32).has_value());
}

TEST(CastNode, OutBufferChecksComeFirst) {
  auto cast = make_cast(plain_array<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3}), ScalarKind::F64);
  ASSERT_TRUE(cast.has_value());
  ReadContext ctx;
  const auto region = full_region(cast->shape());
  // 48 bytes hold the six f64 results exactly.
  std::vector<std::byte> mem(48);
  StridedBuf one_stride = StridedBuf::writable(mem, {8});
  EXPECT_THAT(cast->read_data(region, ctx, &one_stride),
              testing::IsError(ErrorKind::InvalidArgument, "out buffer has 1 strides but array has 2 dimensions"));
  // These strides suit the 2 by 3 result, 24 bytes for a row of three f64, so the read-only view
  // is the one thing left to refuse.
  StridedBuf read_only = StridedBuf::read_only(mem, {24, 8});
  EXPECT_THAT(cast->read_data(region, ctx, &read_only),
              testing::IsError(ErrorKind::InvalidArgument,
                               "out buffer must be a writable destination, not a read-only view"));
  // A region the source refuses fails with the source's own error.
  const IndexRange bad[] = {{0, 3}, {0, 3}};
  // The first range ends at 3, but the source has only 2 rows.
  EXPECT_FALSE(cast->read_data(bad, ctx, nullptr).has_value());
  // An empty region writes nothing.
  const IndexRange empty[] = {{1, 1}, {0, 3}};
  EXPECT_TRUE(cast->read_data(empty, ctx, nullptr).has_value());
}

// ---- the value rules, case by case (bit patterns where they matter) ----

template <class T>
auto bits(T v) {
  // Gives the bit pattern as an integer of the same size. Comparing floats directly would take
  // -0.0 for 0.0 and would fail on any NaN, even against itself, so signs of zero and NaN payloads
  // need this.
  if constexpr (sizeof(T) == 2) return std::bit_cast<std::uint16_t>(v);
  else if constexpr (sizeof(T) == 4) return std::bit_cast<std::uint32_t>(v);
  else return std::bit_cast<std::uint64_t>(v);
}

TEST(CastRules, FloatToIntegerTruncatesSaturatesAndZeroesNaN) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Row {
    double x;
    std::int64_t i8, u8, i16, u16;
  };
  // The fraction is dropped toward zero, then the result is clamped to the target's range. So
  // -129.0 gives -128 for i8, -129 for i16 and 0 for both unsigned targets, and 128.0 saturates
  // only i8. NaN gives 0 everywhere.
  const Row rows[] = {
      {-0.0, 0, 0, 0, 0},          {0.75, 0, 0, 0, 0},         {-0.75, 0, 0, 0, 0},          {-1.5, -1, 0, -1, 0},
      {1.5, 1, 1, 1, 1},           {127.5, 127, 127, 127, 127}, {128.0, 127, 128, 128, 128},  {-128.5, -128, 0, -128, 0},
      {-129.0, -128, 0, -129, 0},  {255.5, 127, 255, 255, 255}, {256.0, 127, 255, 256, 256},  {32767.5, 127, 255, 32767, 32767},
      {32768.0, 127, 255, 32767, 32768}, {-32769.0, -128, 0, -32768, 0}, {65535.5, 127, 255, 32767, 65535},
      {1e10, 127, 255, 32767, 65535}, {-1e10, -128, 0, -32768, 0}, {inf, 127, 255, 32767, 65535}, {-inf, -128, 0, -32768, 0},
      {nan, 0, 0, 0, 0},           {-nan, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    EXPECT_EQ(cast_one<std::int8_t>(r.x), r.i8);
    EXPECT_EQ(cast_one<std::uint8_t>(r.x), r.u8);
    EXPECT_EQ(cast_one<std::int16_t>(r.x), r.i16);
    EXPECT_EQ(cast_one<std::uint16_t>(r.x), r.u16);
    // Repeats the row from f32. Infinities fail the magnitude test and are left out here;
    // `check_bounds` covers them, as INFINITY is a float. NaN passes only through the explicit
    // test, since any comparison with it is false.
    if (std::isnan(r.x) || std::fabs(r.x) < 3e38) {
      EXPECT_EQ(cast_one<std::int8_t>(static_cast<float>(r.x)), r.i8);
      EXPECT_EQ(cast_one<std::uint16_t>(static_cast<float>(r.x)), r.u16);
    }
  }
}

// The saturation bounds of every integer target from f32 and f64: the last value that converts
// exactly, the first that saturates, and the lower end.
template <class D>
void check_bounds() {
  using L = std::numeric_limits<D>;
  SCOPED_TRACE(Ty<D>::dtype().display());
  // `digits` leaves out the sign bit: 7 for i8, so the first value out of range is 128, and 64 for
  // u64. A power of two is exact in both float types.
  const double top = std::ldexp(1.0, L::digits);  // 2^bits: first value out of range
  const double f64_below = std::nextafter(top, 0.0);
  const float f32_top = static_cast<float>(top);
  const float f32_below = std::nextafter(f32_top, 0.0f);
  EXPECT_EQ(cast_one<D>(top), L::max());
  EXPECT_EQ(cast_one<D>(f32_top), L::max());
  // For targets of up to 32 bits the f64 just below the top still has the maximum as its whole
  // part: 127.99... gives 127. For i64 that neighbour is 2^63 - 1024, less than the maximum, and
  // must convert exactly.
  EXPECT_EQ(cast_one<D>(f64_below), f64_below >= static_cast<double>(L::max()) ? L::max() : static_cast<D>(f64_below));
  // Holds only for the 32- and 64-bit targets, where f32 is too coarse to reach the maximum: below
  // 2^31 its nearest value is 2^31 - 128. For narrower targets the neighbour truncates to the
  // maximum itself.
  if (static_cast<double>(f32_below) < static_cast<double>(L::max())) {
    EXPECT_EQ(cast_one<D>(f32_below), static_cast<D>(f32_below));
  }
  EXPECT_EQ(cast_one<D>(INFINITY), L::max());
  EXPECT_EQ(cast_one<D>(-INFINITY), L::min());
  EXPECT_EQ(cast_one<D>(std::nanf("")), D(0));
  // The three f16 patterns are plus infinity, minus infinity and a NaN.
  EXPECT_EQ(cast_one<D>(f16::from_bits(0x7c00)), L::max());
  EXPECT_EQ(cast_one<D>(f16::from_bits(0xfc00)), L::min());
  EXPECT_EQ(cast_one<D>(f16::from_bits(0x7e01)), D(0));
  if constexpr (std::is_signed_v<D>) {
    // The negated top is the minimum itself and converts exactly. The next value down must not
    // wrap: for i64 it is -2^63 - 2048, which is out of range.
    EXPECT_EQ(cast_one<D>(-top), L::min());
    EXPECT_EQ(cast_one<D>(std::nextafter(-top, -INFINITY)), L::min());
    EXPECT_EQ(cast_one<D>(-static_cast<float>(top)), L::min());
    EXPECT_EQ(cast_one<D>(std::nextafter(-static_cast<float>(top), -INFINITY)), L::min());
  } else {
    // Zero is reached in two ways: -0.999 truncates to it, while -1.0 and -1e30 lie below the
    // range and are clamped.
    EXPECT_EQ(cast_one<D>(-1.0), D(0));
    EXPECT_EQ(cast_one<D>(-0.999), D(0));
    EXPECT_EQ(cast_one<D>(-1e30f), D(0));
  }
}

TEST(CastRules, SaturationBoundsOfEveryIntegerTarget) {
  check_bounds<std::int8_t>();
  check_bounds<std::int16_t>();
  check_bounds<std::int32_t>();
  check_bounds<std::int64_t>();
  check_bounds<std::uint8_t>();
  check_bounds<std::uint16_t>();
  check_bounds<std::uint32_t>();
  check_bounds<std::uint64_t>();
  // Named edges of the 32- and 64-bit targets.
  EXPECT_EQ(cast_one<std::int32_t>(2147483647.75), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, so negating it would yield
  // a wider type.
  EXPECT_EQ(cast_one<std::int32_t>(-2147483648.75), -2147483647 - 1);
  EXPECT_EQ(cast_one<std::uint32_t>(4294967295.75), 4294967295u);
  // The largest f64 below 2^63. Since the maximum is 2^63 - 1, taking 1023 from it gives the same
  // number, 2^63 - 1024.
  EXPECT_EQ(cast_one<std::int64_t>(std::ldexp(1.0, 63) - 1024), std::numeric_limits<std::int64_t>::max() - 1023);
  EXPECT_EQ(cast_one<std::uint64_t>(std::ldexp(1.0, 64) - 2048), ~std::uint64_t(0) - 2047);
  EXPECT_EQ(cast_one<std::uint64_t>(std::ldexp(1.0f, 64) - std::ldexp(1.0f, 40)), ~std::uint64_t(0) - ((std::uint64_t(1) << 40) - 1));
  EXPECT_EQ(cast_one<std::uint64_t>(2.9f), 2u);
  EXPECT_EQ(cast_one<std::int64_t>(-2.9f), -2);
  // The pattern fbff is the lowest finite f16, -65504: exact in i64, clamped to 0 in u64.
  EXPECT_EQ(cast_one<std::int64_t>(f16::from_bits(0xfbff)), -65504);
  EXPECT_EQ(cast_one<std::uint64_t>(f16::from_bits(0xfbff)), 0u);
}

TEST(CastRules, IntegersWrapAndExtend) {
  // Narrowing keeps the low bits and does not saturate, unlike casts from floats: 300 is 256 + 44,
  // so 44 remains, and the low byte of -129 is 0x7f, so i8 reads 127.
  EXPECT_EQ(cast_one<std::int8_t>(std::int16_t(300)), 44);
  EXPECT_EQ(cast_one<std::uint8_t>(std::uint64_t(300)), 44);
  EXPECT_EQ(cast_one<std::int8_t>(std::int32_t(-129)), 127);
  EXPECT_EQ(cast_one<std::int8_t>(std::uint8_t(200)), -56);
  EXPECT_EQ(cast_one<std::uint8_t>(std::int8_t(-56)), 200);
  // Widening extends by the source's sign, not the target's: -1 fills the upper bits with ones
  // even when the target is unsigned.
  EXPECT_EQ(cast_one<std::uint32_t>(std::int16_t(-1)), 4294967295u);
  EXPECT_EQ(cast_one<std::uint64_t>(std::int8_t(-128)), ~std::uint64_t(0) - 127);
  EXPECT_EQ(cast_one<std::int64_t>(std::uint16_t(65535)), 65535);
  EXPECT_EQ(cast_one<std::int32_t>(std::int64_t(-2147483649LL)), 2147483647);
  // 3 * 2^31 is 2^32 + 2^31. The low 32 bits keep only 2^31, the sign bit, which is the smallest
  // i32.
  EXPECT_EQ(cast_one<std::int32_t>(std::uint64_t(3) << 31), -2147483647 - 1);
  EXPECT_EQ(cast_one<std::int64_t>(std::uint64_t(1) << 63), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(cast_one<std::uint64_t>(std::int64_t(-1)), ~std::uint64_t(0));
  EXPECT_EQ(cast_one<std::int16_t>(std::int32_t(65537)), 1);
}

TEST(CastRules, BoolIsTheTruthValueOfAByte) {
  // Any nonzero byte is true; results are 0 or 1.
  for (std::uint8_t b : {0, 1, 2, 0x80, 0xff}) {
    const Bool x = Bool::from_byte(b);
    SCOPED_TRACE(int(b));
    EXPECT_EQ(cast_one<std::uint8_t>(x), b != 0 ? 1 : 0);
    EXPECT_EQ(cast_one<std::int64_t>(x), b != 0 ? 1 : 0);
    EXPECT_EQ(bits(cast_one<f16>(x)), b != 0 ? 0x3c00 : 0);
    EXPECT_EQ(cast_one<double>(x), b != 0 ? 1.0 : 0.0);
    const auto c = cast_one<Complex<float>>(x);
    EXPECT_EQ(bits(c.re), b != 0 ? 0x3f800000u : 0u);
    EXPECT_EQ(bits(c.im), 0u);
  }
  // Returns the stored byte itself, so that a true result must be exactly 1 and not just nonzero.
  const auto truth = [](auto x) { return cast_one<Bool>(x).byte; };
  EXPECT_EQ(truth(std::int32_t(-2)), 1);
  // The low 32 bits are all zero here, so a loop that narrowed before testing would answer false.
  EXPECT_EQ(truth(std::int64_t(1) << 32), 1);
  EXPECT_EQ(truth(std::uint64_t(0)), 0);
  EXPECT_EQ(truth(-0.0), 0);
  EXPECT_EQ(truth(-0.0f), 0);
  EXPECT_EQ(truth(std::nan("")), 1);
  // The smallest subnormal is still nonzero. It would read as false if subnormals were flushed to
  // zero before the test.
  EXPECT_EQ(truth(-std::numeric_limits<float>::denorm_min()), 1);
  EXPECT_EQ(truth(f16::from_bits(0x8000)), 0);
  EXPECT_EQ(truth(f16::from_bits(0x0001)), 1);
  EXPECT_EQ(truth(f16::from_bits(0x7e00)), 1);
  // A complex value is false only if both parts are zero, of either sign. A NaN or a subnormal in
  // one part alone makes it true, as the next two lines check.
  EXPECT_EQ(truth(Complex<float>{-0.0f, 0.0f}), 0);
  EXPECT_EQ(truth(Complex<double>{0.0, std::nan("")}), 1);
  EXPECT_EQ(truth(Complex<double>{0.0, std::numeric_limits<double>::denorm_min()}), 1);
}

TEST(CastRules, RoundingToFloats) {
  // Floats near 2^60 are 2^37 apart, so 2^36 is exactly half a step and the extra 1 decides for
  // rounding up. An f64 there has steps of 2^8 and would lose that 1, leaving a tie that goes down
  // to even.
  const std::int64_t two60 = std::int64_t(1) << 60, two36 = std::int64_t(1) << 36;
  // One rounding from the exact integer (through f64 it would land on 2^60).
  EXPECT_EQ(cast_one<float>(two60 + two36 + 1), std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
  EXPECT_EQ(cast_one<float>(std::uint64_t(two60 + two36 + 1)), std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
  EXPECT_EQ(cast_one<Complex<float>>(two60 + two36 + 1).re, std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
  EXPECT_EQ(cast_one<float>(~std::uint64_t(0)), std::ldexp(1.0f, 64));
  EXPECT_EQ(cast_one<double>(~std::uint64_t(0)), std::ldexp(1.0, 64));
  // Above 2^24 floats are 2 apart, so both inputs are ties and go to the even mantissa: 2^24 + 1
  // goes down to 2^24, and 2^24 + 3 goes up to 2^24 + 4.
  EXPECT_EQ(cast_one<float>(std::int32_t((1 << 24) + 1)), std::ldexp(1.0f, 24));
  EXPECT_EQ(cast_one<float>(std::int32_t((1 << 24) + 3)), std::ldexp(1.0f, 24) + 4);
  EXPECT_EQ(cast_one<double>((std::int64_t(1) << 53) + 1), std::ldexp(1.0, 53));
  // f64 to f32: overflow at the halfway point, subnormals, ties.
  EXPECT_EQ(bits(cast_one<float>(std::ldexp(1.0, 128) - std::ldexp(1.0, 103))), 0x7f800000u);
  // The value above lies halfway between the largest float, 2^128 - 2^104, and 2^128, and goes to
  // infinity. One f64 step lower is already nearer to the largest float.
  EXPECT_EQ(cast_one<float>(std::nextafter(std::ldexp(1.0, 128) - std::ldexp(1.0, 103), 0.0)),
            std::numeric_limits<float>::max());
  // Half of the smallest subnormal, 2^-149, is a tie with zero and goes to zero, keeping its sign.
  // One and a half of it ties between 1 and 2 units and goes to 2.
  EXPECT_EQ(bits(cast_one<float>(std::ldexp(1.0, -150))), 0u);
  EXPECT_EQ(bits(cast_one<float>(-std::ldexp(1.0, -150))), 0x80000000u);
  EXPECT_EQ(cast_one<float>(1.5 * std::ldexp(1.0, -149)), std::ldexp(2.0f, -149));
  // NaN payloads: f32 -> f64 quiets and moves the payload up by 29; f64 -> f32 keeps bits 50..29.
  EXPECT_EQ(bits(cast_one<double>(std::bit_cast<float>(0x7f800001u))), 0x7ff8000020000000u);
  EXPECT_EQ(bits(cast_one<double>(std::bit_cast<float>(0xffffffffu))), 0xffffffffe0000000u);
  // The payload bit lies below bit 29 and is lost. Setting the quiet bit keeps the result a NaN;
  // with an empty mantissa it would be infinity.
  EXPECT_EQ(bits(cast_one<float>(std::bit_cast<double>(0x7ff0000000000001u))), 0x7fc00000u);
  EXPECT_EQ(bits(cast_one<float>(std::bit_cast<double>(0x7ff0000020000000u))), 0x7fc00001u);
  EXPECT_EQ(bits(cast_one<double>(f16::from_bits(0x7c01))), 0x7ff8040000000000u);
  EXPECT_EQ(bits(cast_one<float>(f16::from_bits(0xfe00))), 0xffc00000u);
  // Complex: imaginary part +0.0 whatever the real part; components convert on their own.
  const auto c = cast_one<Complex<double>>(-0.0f);
  EXPECT_EQ(bits(c.re), 0x8000000000000000u);
  EXPECT_EQ(bits(c.im), 0u);
  // 1e39 exceeds the f32 range and becomes infinity, with no effect on the NaN in the other part.
  const auto n = cast_one<Complex<float>>(Complex<double>{1e39, std::bit_cast<double>(0x7ff0000000000001u)});
  EXPECT_EQ(bits(n.re), 0x7f800000u);
  EXPECT_EQ(bits(n.im), 0x7fc00000u);
  const auto w = cast_one<Complex<double>>(Complex<float>{std::bit_cast<float>(0x7f800001u), -0.0f});
  EXPECT_EQ(bits(w.re), 0x7ff8000020000000u);
  EXPECT_EQ(bits(w.im), 0x8000000000000000u);
}

TEST(CastRules, HalfPrecisionRoundsThroughSinglePrecision) {
  // Double rounding of f64: the f32 step lands on an f16 tie, which then goes to even.
  EXPECT_EQ(bits(cast_one<f16>(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40))), 0x3c00);
  // This lies midway between the f32 values 65519.99609375 and 65520 and goes to the even 65520,
  // the f16 tie that rounds to infinity. The next input is slightly smaller, takes the lower f32
  // value and ends at 65504.
  EXPECT_EQ(bits(cast_one<f16>(65519.998046875)), 0x7c00);
  EXPECT_EQ(bits(cast_one<f16>(65519.998)), 0x7bff);
  EXPECT_EQ(bits(cast_one<f16>(std::ldexp(1.0, -25) + std::ldexp(1.0, -60))), 0x0000);
  EXPECT_EQ(bits(cast_one<f16>(1e300)), 0x7c00);
  // f32 and integers.
  EXPECT_EQ(bits(cast_one<f16>(65519.99609375f)), 0x7bff);
  EXPECT_EQ(bits(cast_one<f16>(65520.0f)), 0x7c00);
  EXPECT_EQ(bits(cast_one<f16>(std::ldexp(1.0f, -25))), 0x0000);
  // Three halves of the smallest f16 subnormal, 2^-24: a tie between 1 and 2 units that goes to
  // the even 2.
  EXPECT_EQ(bits(cast_one<f16>(3 * std::ldexp(1.0f, -25))), 0x0002);
  EXPECT_EQ(bits(cast_one<f16>(-std::ldexp(1.0f, -26))), 0x8000);
  EXPECT_EQ(bits(cast_one<f16>(std::bit_cast<float>(0x7f800001u))), 0x7e00);
  // The f16 payload is the top 10 bits of the f32 mantissa: 0x200000 shifted right by 13 is 0x100,
  // which joins the quiet bit 0x200 to give 7f00.
  EXPECT_EQ(bits(cast_one<f16>(std::bit_cast<float>(0x7fa00000u))), 0x7f00);
  EXPECT_EQ(bits(cast_one<f16>(std::bit_cast<float>(0xffc02000u))), 0xfe01);
  EXPECT_EQ(bits(cast_one<f16>(std::uint16_t(65535))), 0x7c00);
  // At this size f16 values are 16 apart, so 32767 rounds up to 32768. The 65535 above is past
  // 65520 and becomes infinity.
  EXPECT_EQ(bits(cast_one<f16>(std::int16_t(32767))), 0x7800);
  EXPECT_EQ(bits(cast_one<f16>(std::int16_t(-32768))), 0xf800);
  EXPECT_EQ(bits(cast_one<f16>(std::int8_t(-128))), 0xd800);
  EXPECT_EQ(bits(cast_one<f16>(std::numeric_limits<std::int64_t>::min())), 0xfc00);
  EXPECT_EQ(bits(cast_one<f16>(std::int32_t(2049))), bits(f16(2048.0f)));
}

#if defined(__x86_64__)
bool cpu_has_f16c() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}
// The attribute enables the instruction for this function alone, without a build flag for the
// whole file. Call it only once `cpu_has_f16c` has returned true; elsewhere the instruction is
// illegal and ends the process.
[[gnu::target("f16c")]] std::uint16_t cpu_f32_to_f16(float x) {
  return static_cast<std::uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
[[gnu::target("f16c")]] float cpu_f16_to_f32(std::uint16_t h) { return _cvtsh_ss(h); }
#endif

TEST(CastRules, HalfPrecisionAgainstTheProcessor) {
#if defined(__x86_64__)
  if (!cpu_has_f16c()) GTEST_SKIP() << "no F16C";
  // All 65536 patterns widened, through the cast nodes, in one array each.
  std::vector<f16> halves(65536);
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 before reaching 65536, and
  // the loop would not end.
  for (std::uint32_t b = 0; b < 65536; ++b) halves[b] = f16::from_bits(static_cast<std::uint16_t>(b));
  const auto widened = read_all<float>(*make_cast(plain_array<f16>(halves, {65536}), ScalarKind::F32));
  const auto doubled = read_all<double>(*make_cast(plain_array<f16>(halves, {65536}), ScalarKind::F64));
  for (std::uint32_t b = 0; b < 65536; ++b) {
    const float cpu = cpu_f16_to_f32(static_cast<std::uint16_t>(b));
    ASSERT_EQ(bits(widened[b]), bits(cpu)) << std::hex << b;
    // The instruction widens only to f32. Going on from there to f64 is exact, so it gives a valid
    // reference for the direct cast.
    ASSERT_EQ(bits(doubled[b]), bits(static_cast<double>(cpu))) << std::hex << b;
  }
  // f32 to f16: every f32 pattern whose low 12 bits are one of a few rounding-relevant values,
  // across all signs, exponents and high mantissa bits (2^20 x 8 values).
  std::vector<float> singles;
  for (std::uint32_t hi = 0; hi < (1u << 20); ++hi) {
    for (std::uint32_t lo : {0x000u, 0x001u, 0x7ffu, 0x800u, 0x801u, 0xfffu, 0x1000u, 0x1fffu}) {
      // A normal f16 result drops 13 mantissa bits, so bit 12, the lowest bit of `hi`, is the half
      // step. With it set, a low part of 0 is an exact tie and 1 is just above; with it clear,
      // 0xfff is just below.
      singles.push_back(std::bit_cast<float>((hi << 12) ^ lo));
    }
  }
  const auto narrowed =
      read_all<f16>(*make_cast(plain_array<float>(singles, {singles.size()}), ScalarKind::F16));
  for (std::size_t i = 0; i < singles.size(); ++i) {
    ASSERT_EQ(bits(narrowed[i]), cpu_f32_to_f16(singles[i])) << std::hex << bits(singles[i]);
  }
#else
  GTEST_SKIP() << "no reference instruction on this processor";
#endif
}

// ---- every pair through all four loop variants and across group and chunk edges ----

template <class S, class D>
void check_pair_loops() {
  const auto edges = edge_values<S>();
  // Most lengths sit beside a power of two, so that loops working in groups also have to handle a
  // short remainder; 0 checks that nothing is touched, and 8193 is one past 8192.
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 9u, 15u, 17u, 31u, 33u, 63u, 65u, 127u, 129u, 8193u}) {
    std::vector<std::byte> input(n * sizeof(S)), expected(n * sizeof(D));
    for (std::size_t i = 0; i < n; ++i) {
      // Adding `n` shifts the starting value with the length, so a given edge value does not
      // always land at the same position in a group.
      const S x = edges[(i * 5 + n) % edges.size()];
      const D y = convert<D>(x);
      std::memcpy(input.data() + i * sizeof(S), &x, sizeof(S));
      std::memcpy(expected.data() + i * sizeof(D), &y, sizeof(D));
    }
    // Passed as a function so that `check_loops` can put the cast on top of an array that it
    // supplies.
    const auto build = [](ArrayStorageAny a) { return make_cast(std::move(a), kind_of<D>); };
    check_loops(build, Ty<S>::dtype(), sizeof(D), input, expected, n, fmt::format("{} -> {}", kind_of<S>, kind_of<D>));
  }
}

TEST(CastLoops, EveryPairEqualsItsRuleInEveryVariant) {
  int pairs = 0;
  for_each_element_type([&](auto s) {
    using S = typename decltype(s)::type;
    for_each_element_type([&](auto d) {
      using D = typename decltype(d)::type;
      // Must be `if constexpr`: an unsupported pair such as complex to real would otherwise still
      // instantiate `convert` for it.
      if constexpr (ops::cast::kCastSupported<S, D> && !std::is_same_v<S, D>) {
        check_pair_loops<S, D>();
        ++pairs;
      }
    });
  });
  // The same count as in the grid test, so a pair dropped from this compile-time list cannot go
  // unnoticed.
  EXPECT_EQ(pairs, 160);
}

TEST(CastLoops, BroadcastInputGivesOneValueEverywhere) {
  // A stride-0 input (one element seen 100 times) both through staging and through the strided
  // loop (short rows are not staged).
  for (std::uint64_t n : {3u, 100u}) {
    // The owner holds the value the array points at, so the value lives as long as the array's
    // reference to its owner. It deletes itself on release and therefore has to be created with
    // `new`.
    struct Owner final : storage::PlainOwner {
      double v = -2.5;
      void release() noexcept override { delete this; }
    };
    auto* owner = new Owner;
    const std::uint64_t shape[] = {n};
    const std::ptrdiff_t strides[] = {0};
    auto p = storage::Plain::make(storage::PlainOwnerRef::adopt(owner), reinterpret_cast<const std::byte*>(&owner->v),
                                  shape, strides, Ty<double>::dtype(), {});
    ASSERT_TRUE(p.has_value());
    auto cast = make_cast(ArrayStorageAny::make(std::move(*p)), ScalarKind::I32);
    ASSERT_TRUE(cast.has_value());
    for (std::int32_t v : read_all<std::int32_t>(*cast, 1)) EXPECT_EQ(v, -2);
  }
}

// Threads reading one cast node over a compressed array at once, each with its own context.
TEST(CastConcurrency, ReadsFromThreads) {
  std::vector<double> values(40 * 33);
  // Runs from -58350 to 69922.75, so the i16 results include saturation at both ends as well as
  // dropped fractions.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = (static_cast<double>(i) - 600.0) * 97.25;
  const ArrayStorageAny plain = plain_array<double>(values, {40, 33});
  storage::ArrayParams params;
  // Neither 7 into 40 nor 5 into 33 goes evenly, so the last blocks in both directions are
  // partial.
  ASSERT_THAT(params.set_block_shape(std::vector<std::uint32_t>{7, 5}), testing::IsOk());
  ReadContext ctx;
  auto compact = array::compact_storage(plain, params, ctx);
  ASSERT_TRUE(compact.has_value());
  auto cast = make_cast(ArrayStorageAny::make(std::move(*compact)), ScalarKind::I16);
  ASSERT_TRUE(cast.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (std::uint64_t t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads start. The rest is shared
    // by reference and outlives the threads, which are joined before the test returns.
    threads.emplace_back([&, t] {
      ReadContext own;
      std::mt19937_64 rng(t);
      for (int round = 0; round < 50; ++round) {
        // Keeps the region within bounds and never empty: with r0 = 39 the remainder is taken
        // modulo 1, so r1 is 40.
        const std::uint64_t r0 = rng() % 40, r1 = r0 + 1 + rng() % (40 - r0);
        const std::uint64_t c0 = rng() % 33, c1 = c0 + 1 + rng() % (33 - c0);
        const IndexRange region[] = {{r0, r1}, {c0, c1}};
        auto buf = cast->read_data(region, own, nullptr);
        if (!buf) {
          ++mismatches;
          continue;
        }
        for (std::uint64_t r = r0; r < r1; ++r) {
          for (std::uint64_t c = c0; c < c1; ++c) {
            std::int16_t got;
            // The buffer starts at the region's corner, not the array's, so indices are taken
            // relative to r0 and c0, while the expected value uses the full row length of 33.
            // Strides count bytes.
            std::memcpy(&got, buf->data().data() + (r - r0) * buf->strides()[0] + (c - c0) * buf->strides()[1], 2);
            if (got != convert<std::int16_t>(values[r * 33 + c])) ++mismatches;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kol
