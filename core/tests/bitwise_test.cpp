// The bitwise nodes: what each reports (dtype, tree, shape check), every rule on every width
// against a bit-by-bit reference in all four loop variants (amounts from -2W to 2W, u32 rotation
// amounts beside narrower values, a broadcast amount), bool operands whose byte is neither 0 nor 1,
// and the values pinned for the shifts, rotations and counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "element_test_kit.h"
#include "kol/ops/bitwise/bitwise.h"
#include "kol/ops/bitwise/kernels.h"
#include "kol/storage/scalar.h"
#include "test_util.h"

namespace kol {
namespace {

namespace bw = ops::bitwise;
using storage::ArrayStorageAny;
using testing::bytes_of;
using testing::check_reads;
using testing::edge_values;
using testing::plain_array;
using testing::read_all;
using testing::spread_array;

// Unwraps a build's result, with the error's message in the test log on failure. The check is the
// non-fatal EXPECT because ASSERT needs a function returning void, and the value is taken
// afterwards either way, so pass only builds that are meant to succeed.
ArrayStorageAny must(Result<ArrayStorageAny> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : std::string(r.error().message()));
  return std::move(*r);
}

// ---- reference: W-bit patterns in a u64, moved one bit at a time ----

std::uint64_t low_mask(unsigned w) { return w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1; }
// `i` must stay below 64, since a larger shift of a u64 is undefined; the loops below bound it by
// the width.
bool bit(std::uint64_t x, unsigned i) { return ((x >> i) & 1u) != 0; }

template <class T>
std::uint64_t pattern(T x) {
  // The cast sign-extends a negative value, so the mask is what brings it back to W bits: i8 -1
  // becomes 64 ones and then 0xFF.
  return static_cast<std::uint64_t>(x) & low_mask(sizeof(T) * 8);
}
template <class T>
T from_pattern(std::uint64_t p) {
  T x;
  // The bits of `p` above the width are dropped, and a pattern with the top bit set comes out
  // negative for a signed type: 0x80 gives i8 -128.
  std::memcpy(&x, &p, sizeof(T));  // little-endian: the low bytes
  return x;
}

// The amount's value (signed or not) reduced to 0..W-1 by the mathematical remainder.
template <class T>
unsigned amount_mod(T b) {
  // Signed on purpose: with an unsigned `w` the negative amounts below would be converted to huge
  // values before the remainder is taken.
  constexpr long long w = sizeof(T) * 8;
  // C++ `%` keeps the sign of the dividend, hence the second step. For i8, -1 gives -1 + 8 = 7,
  // and -8 gives 0 + 8 = 8, which the outer `%` turns into 0.
  if constexpr (std::is_signed_v<T>) return static_cast<unsigned>(((static_cast<long long>(b) % w) + w) % w);
  return static_cast<unsigned>(static_cast<std::uint64_t>(b) % w);
}

template <class T>
T ref_shift_left(T a, unsigned s) {
  // Result bit i is source bit i - s. The loop starts at `s`, so the low `s` bits stay zero and
  // bits pushed past the top are lost. `s` is the already reduced amount.
  constexpr unsigned w = sizeof(T) * 8;
  std::uint64_t r = 0, p = pattern(a);
  // The braces widen the bool to 64 bits before it is shifted; as an int it could not reach bits
  // 32 to 63.
  for (unsigned i = s; i < w; ++i) r |= std::uint64_t{bit(p, i - s)} << i;
  return from_pattern<T>(r);
}
template <class T>
T ref_shift_right(T a, unsigned s) {
  constexpr unsigned w = sizeof(T) * 8;
  const std::uint64_t p = pattern(a);
  // Signed types copy the sign bit into the vacated places, unsigned ones get zeros. So i8 -128
  // shifted right by 7 is all ones, -1, while u8 128 gives 1.
  const bool fill = std::is_signed_v<T> && bit(p, w - 1);
  std::uint64_t r = 0;
  for (unsigned i = 0; i < w; ++i) r |= std::uint64_t{i + s < w ? bit(p, i + s) : fill} << i;
  return from_pattern<T>(r);
}
template <class T>
T ref_rotate_left(T a, std::uint32_t amount) {
  constexpr unsigned w = sizeof(T) * 8;
  // Each width divides 2^32, so this remainder holds for the whole u32 range: 4294967295 is a
  // rotation by 7 on 8 bits and by 63 on 64 bits.
  const unsigned s = amount % w;
  std::uint64_t r = 0, p = pattern(a);
  for (unsigned i = 0; i < w; ++i) r |= std::uint64_t{bit(p, i)} << ((i + s) % w);
  return from_pattern<T>(r);
}
template <class T>
T ref_rotate_right(T a, std::uint32_t amount) {
  constexpr unsigned w = sizeof(T) * 8;
  // Turning right by s equals turning left by W - s. For a multiple of W this passes W itself,
  // which the left rotation reduces to 0.
  return ref_rotate_left(a, w - amount % w);
}

enum class Op1 { Not, CountOnes, CountZeros, LeadingZeros, TrailingZeros, ReverseBits, SwapBytes };
constexpr Op1 kOps1[] = {Op1::Not,           Op1::CountOnes,   Op1::CountZeros, Op1::LeadingZeros,
                         Op1::TrailingZeros, Op1::ReverseBits, Op1::SwapBytes};
// Indexed by the enumerator's value, so the names must keep the order of Op1.
constexpr const char* kNames1[] = {"Not", "CountOnes", "CountZeros", "LeadingZeros",
                                   "TrailingZeros", "ReverseBits", "SwapBytes"};

// The unary rules: the result's pattern (a count for the four counts).
template <class T>
std::uint64_t ref_unary(Op1 op, T x) {
  constexpr unsigned w = sizeof(T) * 8;
  const std::uint64_t p = pattern(x);
  unsigned ones = 0;
  for (unsigned i = 0; i < w; ++i) ones += bit(p, i);
  // A zero input runs both loops to the end and counts W. The bound is tested before the bit, so
  // no position outside the pattern is looked at.
  unsigned lead = 0, trail = 0;
  while (lead < w && !bit(p, w - 1 - lead)) ++lead;
  while (trail < w && !bit(p, trail)) ++trail;
  std::uint64_t r = 0;
  switch (op) {
    // Without the mask the inverted zeros above the width would remain: for u8 1 the result must
    // be 0xFE, not a 64-bit value ending in FE.
    case Op1::Not: return ~p & low_mask(w);
    case Op1::CountOnes: return ones;
    case Op1::CountZeros: return w - ones;
    case Op1::LeadingZeros: return lead;
    case Op1::TrailingZeros: return trail;
    case Op1::ReverseBits:
      // Bit i lands at W - 1 - i, so i16 1 becomes 0x8000, which reads as -32768.
      for (unsigned i = 0; i < w; ++i) r |= std::uint64_t{bit(p, i)} << (w - 1 - i);
      return r;
    case Op1::SwapBytes:
      // Byte i moves to place W/8 - 1 - i. For 0x12345678 the low byte 0x78 is shifted up by 24,
      // giving 0x78563412; a one-byte type comes back unchanged.
      for (unsigned i = 0; i < w / 8; ++i) r |= ((p >> (8 * i)) & 0xffu) << (8 * (w / 8 - 1 - i));
      return r;
  }
  // Every enumerator returns inside the switch; this only gives the function an end.
  return 0;
}

// Picks the node builder for operand type T out of the kernel's row, so that the unary test can
// loop over kOps1 instead of naming each kernel.
template <class T>
ops::NodeBuilder builder1(Op1 op) {
  switch (op) {
    case Op1::Not: return testing::of_kind<T>(bw::kRow<bw::NotKernel>);
    case Op1::CountOnes: return testing::of_kind<T>(bw::kRow<bw::CountOnesKernel>);
    case Op1::CountZeros: return testing::of_kind<T>(bw::kRow<bw::CountZerosKernel>);
    case Op1::LeadingZeros: return testing::of_kind<T>(bw::kRow<bw::LeadingZerosKernel>);
    case Op1::TrailingZeros: return testing::of_kind<T>(bw::kRow<bw::TrailingZerosKernel>);
    case Op1::ReverseBits: return testing::of_kind<T>(bw::kRow<bw::ReverseBitsKernel>);
    case Op1::SwapBytes: return testing::of_kind<T>(bw::kRow<bw::SwapBytesKernel>);
  }
  return nullptr;
}

// The four counts give u32 whatever the operand's width, while the other three rules keep the
// operand's type. The unary test derives its output size from this.
bool is_count(Op1 op) { return op != Op1::Not && op != Op1::ReverseBits && op != Op1::SwapBytes; }

template <class T>
std::vector<T> samples(std::size_t n, std::uint64_t seed) {
  // The fixed values come first and random ones only fill up, so a short run is cut to the
  // beginning of the edge list and the long runs also reach the single bits and the random part.
  std::vector<T> v = edge_values<T>();
  // One pattern per bit position, which gives the leading and trailing counts each value from 0 to
  // W - 1.
  for (unsigned i = 0; i < sizeof(T) * 8; ++i) v.push_back(from_pattern<T>(std::uint64_t{1} << i));
  std::mt19937_64 rng(seed);
  // Random patterns with runs of zeros at either end, so that the counts take every value.
  while (v.size() < n) {
    // The right shift clears bits at the top, the left shift clears bits at the bottom. Each draw
    // is a statement of its own, so the order of the draws is fixed and a seed gives the same
    // values again.
    std::uint64_t r = rng();
    r >>= rng() % 64;
    r <<= rng() % 64;
    v.push_back(from_pattern<T>(r));
  }
  v.resize(n);
  return v;
}

// The amounts -2W..2W (as far as T holds them), then random patterns.
template <class T>
std::vector<T> shift_amounts(std::size_t n, std::uint64_t seed) {
  constexpr long long w = sizeof(T) * 8;
  std::vector<T> v;
  for (long long s = -2 * w; s <= 2 * w; ++s) {
    // Unsigned types start at 0, because a negative amount would wrap to a large one. For 8 bits
    // this makes 33 amounts when signed (-16 to 16) and 17 when unsigned (0 to 16).
    if (std::is_signed_v<T> || s >= 0) v.push_back(static_cast<T>(s));
  }
  std::mt19937_64 rng(seed);
  while (v.size() < n) v.push_back(static_cast<T>(rng()));
  v.resize(n);
  return v;
}

std::vector<std::uint32_t> rotate_amounts(std::size_t n, std::uint64_t seed) {
  // The largest amounts stand first so that even the shortest runs have them, and element 0
  // doubles as the broadcast amount: 4294967295 reduces to W - 1, a real rotation on every width.
  // 2147483648 would be negative if it were read as signed.
  std::vector<std::uint32_t> v = {4294967295u, 4294967294u, 2147483648u};
  // Goes past 128, two full turns of the widest type, so each width sees amounts below, at and
  // above its multiples.
  for (std::uint32_t s = 0; s <= 130; ++s) v.push_back(s);
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  while (v.size() < n) v.push_back(rng());
  v.resize(n);
  return v;
}

using Integers = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                  std::uint32_t, std::int64_t, std::uint64_t>;

// Holds no state; it exists so that each typed test below is instantiated once per integer type.
template <class T>
class BitwiseIntegers : public ::testing::Test {};
TYPED_TEST_SUITE(BitwiseIntegers, Integers);

// `build` over `a` and `b` spread 1 and 2 elements apart, read into pooled, contiguous and strided
// outputs (all four loop variants), equals `expected`; so does the node over `a` and the
// broadcast first amount.
template <class A, class B>
void check_binary(ops::NodeBuilder2 build, const std::vector<A>& a, const std::vector<B>& b,
                  const std::vector<A>& expected, const std::vector<A>& expected_b0, const std::string& what) {
  // At least one element is required, because `b[0]` is read below. A and B are separate
  // parameters since a rotation takes u32 amounts beside values of another type.
  const std::size_t n = a.size();
  // Step 1 gives contiguous operands, step 2 leaves a gap after each element.
  for (std::size_t step : {1u, 2u}) {
    auto node = must(build(spread_array(Ty<A>::dtype(), bytes_of(a), n, step),
                           spread_array(Ty<B>::dtype(), bytes_of(b), n, step)));
    check_reads(node, sizeof(A), bytes_of(expected), n, what + " step=" + std::to_string(step));
  }
  // The scalar carries the full shape {n}, as the builders refuse operands of different shapes.
  const std::uint64_t shape[] = {n};
  auto b0 = storage::Scalar<B>::make(b[0], shape, {});
  ASSERT_TRUE(b0.has_value());
  auto node = must(build(spread_array(Ty<A>::dtype(), bytes_of(a), n, 1), ArrayStorageAny::make(std::move(*b0))));
  check_reads(node, sizeof(A), bytes_of(expected_b0), n, what + " broadcast amount");
}

TYPED_TEST(BitwiseIntegers, BinaryRulesInEveryLoopVariant) {
  using T = TypeParam;
  // Lengths around the group of 4 and the blocks of 16 to 128 elements, and a long run.
  for (std::size_t n : {1u, 3u, 5u, 33u, 129u, 261u, 1000u}) {
    const std::vector<T> a = samples<T>(n, n);
    // A different seed, so the random part does not repeat that of `a`.
    const std::vector<T> other = samples<T>(n, n + 7);
    const std::vector<T> s = shift_amounts<T>(n, n + 3);
    const std::vector<std::uint32_t> r = rotate_amounts(n, n + 5);
    std::vector<T> e_and(n), e_or(n), e_xor(n), e_shl(n), e_shr(n), e_rotl(n), e_rotr(n);
    // The arrays ending in 0 pair every element of `a` with element 0 of the second operand, which
    // is what the broadcast read must give.
    std::vector<T> e_shl0(n), e_shr0(n), e_rotl0(n), e_rotr0(n), e_and0(n), e_or0(n), e_xor0(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The logic rules are worked out on the unsigned patterns, so no sign extension or promotion
      // enters the expected values.
      const auto pa = pattern(a[i]), po = pattern(other[i]), po0 = pattern(other[0]);
      e_and[i] = from_pattern<T>(pa & po), e_or[i] = from_pattern<T>(pa | po), e_xor[i] = from_pattern<T>(pa ^ po);
      e_and0[i] = from_pattern<T>(pa & po0), e_or0[i] = from_pattern<T>(pa | po0), e_xor0[i] = from_pattern<T>(pa ^ po0);
      // The shift references want an amount already reduced to 0..W-1, so it goes through
      // amount_mod. The rotation references further down take the raw u32 and reduce it
      // themselves.
      e_shl[i] = ref_shift_left(a[i], amount_mod(s[i]));
      e_shr[i] = ref_shift_right(a[i], amount_mod(s[i]));
      e_shl0[i] = ref_shift_left(a[i], amount_mod(s[0]));
      e_shr0[i] = ref_shift_right(a[i], amount_mod(s[0]));
      e_rotl[i] = ref_rotate_left(a[i], r[i]), e_rotr[i] = ref_rotate_right(a[i], r[i]);
      e_rotl0[i] = ref_rotate_left(a[i], r[0]), e_rotr0[i] = ref_rotate_right(a[i], r[0]);
    }
    const std::string what = fmt::format("{} n={}", Ty<T>::dtype(), n);
    check_binary(testing::of_kind<T>(bw::kRow<bw::AndKernel>), a, other, e_and, e_and0, "And " + what);
    check_binary(testing::of_kind<T>(bw::kRow<bw::OrKernel>), a, other, e_or, e_or0, "Or " + what);
    check_binary(testing::of_kind<T>(bw::kRow<bw::XorKernel>), a, other, e_xor, e_xor0, "Xor " + what);
    check_binary(testing::of_kind<T>(bw::kRow<bw::BitwiseShiftLeftKernel>), a, s, e_shl, e_shl0, "ShiftLeft " + what);
    check_binary(testing::of_kind<T>(bw::kRow<bw::BitwiseShiftRightKernel>), a, s, e_shr, e_shr0, "ShiftRight " + what);
    check_binary(testing::of_kind<T>(bw::kRow<bw::BitwiseRotateLeftKernel>), a, r, e_rotl, e_rotl0, "RotateLeft " + what);
    check_binary(testing::of_kind<T>(bw::kRow<bw::BitwiseRotateRightKernel>), a, r, e_rotr, e_rotr0, "RotateRight " + what);
  }
}

TYPED_TEST(BitwiseIntegers, UnaryRulesInEveryLoopVariant) {
  using T = TypeParam;
  // Zero elements are included: input and expected bytes are then both empty, and the read still
  // has to succeed.
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 15u, 17u, 31u, 33u, 64u, 129u, 259u, 2000u}) {
    const std::vector<T> xs = samples<T>(n, 11 * n + 1);
    for (Op1 op : kOps1) {
      const std::size_t out_size = is_count(op) ? 4 : sizeof(T);
      std::vector<std::byte> expected(n * out_size);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = ref_unary(op, xs[i]);
        // Copies the low bytes of the little-endian u64, which suits a u32 count as well as a
        // pattern of T's own width. CountZeros of i16 1 is 15 and is stored as 0F 00 00 00.
        std::memcpy(expected.data() + i * out_size, &r, out_size);
      }
      const ops::NodeBuilder build = builder1<T>(op);
      testing::check_loops([build](ArrayStorageAny s) { return std::optional(build(std::move(s))); }, Ty<T>::dtype(),
                           out_size, bytes_of(xs), expected, n,
                           fmt::format("{} over {} n={}", kNames1[static_cast<int>(op)], Ty<T>::dtype(), n));
    }
  }
}

// ---- bool ----

// Any nonzero byte is true, and results are 0 or 1: Not of a true byte 2 is false.
// Bool and the integers exactly: a float operand must not reach the bool rules by conversion.
TEST(BitwiseTable, KindsWithANode) {
  // The lists are compared as text, so the order and the single spaces count as well as the kinds.
  const std::string ints = "i8 i16 i32 i64 u8 u16 u32 u64";
  const std::string with_bool = ints + " bool";
  const struct {
    const char* name;
    std::string kinds;
  } cases[] = {
      {"And", testing::row_kinds(bw::kRow<bw::AndKernel>)},
      {"Or", testing::row_kinds(bw::kRow<bw::OrKernel>)},
      {"Xor", testing::row_kinds(bw::kRow<bw::XorKernel>)},
      {"Not", testing::row_kinds(bw::kRow<bw::NotKernel>)},
      {"ShiftLeft", testing::row_kinds(bw::kRow<bw::BitwiseShiftLeftKernel>)},
      {"ShiftRight", testing::row_kinds(bw::kRow<bw::BitwiseShiftRightKernel>)},
      {"RotateLeft", testing::row_kinds(bw::kRow<bw::BitwiseRotateLeftKernel>)},
      {"RotateRight", testing::row_kinds(bw::kRow<bw::BitwiseRotateRightKernel>)},
      {"CountOnes", testing::row_kinds(bw::kRow<bw::CountOnesKernel>)},
      {"CountZeros", testing::row_kinds(bw::kRow<bw::CountZerosKernel>)},
      {"LeadingZeros", testing::row_kinds(bw::kRow<bw::LeadingZerosKernel>)},
      {"TrailingZeros", testing::row_kinds(bw::kRow<bw::TrailingZerosKernel>)},
      {"ReverseBits", testing::row_kinds(bw::kRow<bw::ReverseBitsKernel>)},
      {"SwapBytes", testing::row_kinds(bw::kRow<bw::SwapBytesKernel>)},
  };
  for (const auto& c : cases) {
    // As a string_view, `==` compares the characters and not the pointers.
    const std::string_view name = c.name;
    // Only the four logic rules have a meaning for bool; shifts, rotations, counts and reorderings
    // must offer no bool node.
    const bool logic = name == "And" || name == "Or" || name == "Xor" || name == "Not";
    EXPECT_EQ(c.kinds, logic ? with_bool : ints) << c.name;
  }
}

TEST(BitwiseBool, NonCanonicalBytesAreTrue) {
  // Each column pairs one byte of `x` with one of `y`. Column 4 has 128 and 7, whose bitwise And
  // is 0 although both are true; column 6 has 3 and 2, whose bitwise Xor is 1 although the truth
  // values are equal.
  const std::vector<std::uint8_t> x = {0, 1, 2, 255, 128, 0, 3, 1, 0};
  const std::vector<std::uint8_t> y = {0, 0, 0, 0, 7, 9, 2, 1, 0};
  std::vector<Bool> bx, by;
  for (std::size_t i = 0; i < x.size(); ++i) bx.push_back(Bool::from_byte(x[i])), by.push_back(Bool::from_byte(y[i]));
  // Compares the stored byte instead of the truth value, so a result held as 2 or 9 would fail
  // even though it counts as true.
  const auto bytes = [](const std::vector<Bool>& v) {
    std::vector<std::uint8_t> b;
    for (Bool e : v) b.push_back(e.byte);
    return b;
  };
  const auto bool_array = [](const std::vector<Bool>& v) { return plain_array<Bool>(v, {v.size()}); };
  EXPECT_EQ(bytes(read_all<Bool>(testing::of_kind<Bool>(bw::kRow<bw::NotKernel>)(bool_array(bx)))),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0, 0, 1}));
  EXPECT_EQ(bytes(read_all<Bool>(must(testing::of_kind<Bool>(bw::kRow<bw::AndKernel>)(bool_array(bx), bool_array(by))))),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 1, 1, 0}));
  EXPECT_EQ(bytes(read_all<Bool>(must(testing::of_kind<Bool>(bw::kRow<bw::OrKernel>)(bool_array(bx), bool_array(by))))),
            (std::vector<std::uint8_t>{0, 1, 1, 1, 1, 1, 1, 1, 0}));
  // Column 5 is false against 9 and has to come out as 1, not as the operand's own byte.
  EXPECT_EQ(bytes(read_all<Bool>(must(testing::of_kind<Bool>(bw::kRow<bw::XorKernel>)(bool_array(bx), bool_array(by))))),
            (std::vector<std::uint8_t>{0, 1, 1, 1, 0, 1, 0, 0, 0}));
}

// ---- pinned values ----

TEST(BitwiseKernels, PinnedShiftsRotationsAndCounts) {
  // The kernels are called directly as function objects here, without nodes or loops, so a failure
  // points at the rule itself.
  const bw::BitwiseShiftLeftKernel shl;
  const bw::BitwiseShiftRightKernel shr;
  const bw::BitwiseRotateLeftKernel rotl;
  const bw::BitwiseRotateRightKernel rotr;
  using i8 = std::int8_t;
  using u8 = std::uint8_t;
  // 64 * 2 = 128 does not fit i8 and wraps to -128.
  EXPECT_EQ(shl(i8{64}, i8{1}), -128);
  EXPECT_EQ(shl(i8{1}, i8{8}), 1);
  // An amount of -1 reduces to 7, not to a shift the other way, so bit 0 moves to the sign bit.
  EXPECT_EQ(shl(i8{1}, i8{-1}), -128);
  EXPECT_EQ(shl(i8{3}, i8{-8}), 3);
  // 9 reduces to 1; 255 shifted by one is 510, whose low byte is 254.
  EXPECT_EQ(shl(u8{255}, u8{9}), 254);
  EXPECT_EQ(shl(std::int32_t{1}, 31), INT32_MIN);
  EXPECT_EQ(shl(std::int32_t{1}, 32), 1);
  EXPECT_EQ(shl(std::int64_t{1}, std::int64_t{63}), INT64_MIN);
  EXPECT_EQ(shl(std::int64_t{1}, std::int64_t{-1}), INT64_MIN);
  EXPECT_EQ(shr(i8{-128}, i8{7}), -1);
  EXPECT_EQ(shr(i8{-128}, i8{8}), -128);
  // -6 reduces to 2, and 100 / 4 = 25.
  EXPECT_EQ(shr(i8{100}, i8{-6}), 25);
  EXPECT_EQ(shr(u8{128}, u8{7}), 1);
  // The amount 255 reduces to 7, which leaves only the top bit, now at position 0.
  EXPECT_EQ(shr(u8{255}, u8{255}), 1);
  EXPECT_EQ(shr(std::int16_t{-32768}, std::int16_t{16}), -32768);
  EXPECT_EQ(shr(std::int64_t{-2}, std::int64_t{63}), -1);
  EXPECT_EQ(shr(UINT64_MAX, std::uint64_t{64}), UINT64_MAX);
  EXPECT_EQ(rotl(u8{0x81}, 1u), 0x03);
  // The amount is 7 modulo 8, the same as one step to the right: 0x81 becomes 0x40 plus the
  // wrapped bit 0x80.
  EXPECT_EQ(rotl(u8{0x81}, 4294967295u), 0xC0);
  EXPECT_EQ(rotr(i8{-128}, 1u), 64);
  EXPECT_EQ(rotl(std::uint16_t{0x8001}, 17u), 0x0003);
  // 31 steps to the right on 32 bits equal one to the left, so 1 becomes 2.
  EXPECT_EQ(rotr(std::int32_t{1}, 4294967295u), 2);
  EXPECT_EQ(rotr(std::int64_t{1}, 32u), std::int64_t{4294967296});
  // The only set bit lies in the upper half of the 64 bits, so a count that looked at 32 bits
  // alone would differ: 63 - 32 = 31 zeros above it and 32 below.
  EXPECT_EQ(bw::LeadingZerosKernel{}(std::uint64_t{1} << 32), 31u);
  EXPECT_EQ(bw::TrailingZerosKernel{}(std::uint64_t{1} << 32), 32u);
  EXPECT_EQ(bw::TrailingZerosKernel{}(i8{-128}), 7u);
  // The count covers the 8 bits of the type; after promotion to int the same value would have 32
  // ones.
  EXPECT_EQ(bw::CountOnesKernel{}(i8{-1}), 8u);
  EXPECT_EQ(bw::CountZerosKernel{}(std::int16_t{1}), 15u);
  EXPECT_EQ(bw::ReverseBitsKernel{}(std::int16_t{1}), -32768);
  EXPECT_EQ(bw::SwapBytesKernel{}(std::uint32_t{0x12345678}), 0x78563412u);
}

// A caller buffer that steps backwards: the loops address every output from the chunk's first
// element and the signed stride alone, so the results land in reverse order and no byte outside
// them changes.
TEST(BitwiseLoops, BackwardOutputStride) {
  constexpr std::size_t n = 300;
  std::vector<std::uint16_t> xs(n), ys(n);
  // The multiplication scatters the low 16 bits, so neighbours differ and a result in the wrong
  // place shows.
  for (std::size_t i = 0; i < n; ++i) xs[i] = static_cast<std::uint16_t>(i * 2654435761u), ys[i] = static_cast<std::uint16_t>(i);
  // Reads the node into memory laid out backwards, checks each byte outside the elements, and
  // returns the results in forward order. `size` is the width of an output element in bytes.
  const auto read_backwards = [&](const ArrayStorageAny& node, std::size_t size, std::size_t gap) {
    // Elements `gap` items apart, the first at the top of the memory.
    std::vector<std::byte> mem((n - 1) * gap * size + size + 2 * size, std::byte{0x5a});
    // One element's worth of bytes is kept out of the buffer at each end as a guard. With size 2
    // and gap 3 the memory is 299 * 6 + 2 + 4 = 1800 bytes, of which the buffer sees the middle
    // 1796.
    auto whole = storage::StridedBuf::writable(std::span(mem).subspan(size, mem.size() - 2 * size), {size});
    // The view starts at the last slot. The stride is computed unsigned and wraps to the two's
    // complement of -gap * size, which steps down in memory.
    auto out = whole.view_mut((n - 1) * gap * size, {0 - gap * size});
    ReadContext ctx;
    const IndexRange region[] = {{0, n}};
    EXPECT_TRUE(node.read_data(region, ctx, &out).has_value());
    std::vector<std::byte> got(n * size);
    // Output i sits in slot n - 1 - i counted from the lower guard, so this undoes the reversal.
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&got[i * size], &mem[size + (n - 1 - i) * gap * size], size);
    for (std::size_t b = 0; b < mem.size(); ++b) {
      // The first test keeps `b - size` from wrapping in the lower guard, the second finds the
      // holes between elements, and the third excludes the upper guard, which for gap 1 would
      // otherwise look like one more element.
      const bool in_element = b >= size && (b - size) % (gap * size) < size && (b - size) / (gap * size) < n;
      if (!in_element) EXPECT_EQ(mem[b], std::byte{0x5a}) << "byte " << b << " gap " << gap;
    }
    return got;
  };
  std::vector<std::uint16_t> e_and(n);
  std::vector<std::uint32_t> e_count(n);
  for (std::size_t i = 0; i < n; ++i) {
    e_and[i] = static_cast<std::uint16_t>(xs[i] & ys[i]);
    e_count[i] = static_cast<std::uint32_t>(ref_unary(Op1::CountOnes, xs[i]));
  }
  // Gap 1 runs backwards without holes; gap 3 leaves two untouched elements between results.
  for (std::size_t gap : {1u, 3u}) {
    auto both = must(testing::of_kind<std::uint16_t>(bw::kRow<bw::AndKernel>)(plain_array(xs, {n}), plain_array(ys, {n})));
    EXPECT_EQ(read_backwards(both, 2, gap), bytes_of(e_and));
    auto count = testing::of_kind<std::uint16_t>(bw::kRow<bw::CountOnesKernel>)(plain_array(xs, {n}));
    // The count widens from 2 to 4 bytes, so input and output strides differ in size as well as in
    // sign.
    EXPECT_EQ(read_backwards(count, 4, gap), bytes_of(e_count));
  }
}

// ---- nodes ----

TEST(BitwiseNodes, DtypesAndTrees) {
  auto values = plain_array<std::int16_t>({1, 2}, {2});
  auto amounts = plain_array<std::uint32_t>({1, 2}, {2});
  auto rot = must(testing::of_kind<std::int16_t>(bw::kRow<bw::BitwiseRotateLeftKernel>)(values, amounts));
  EXPECT_EQ(rot.dtype(), Ty<std::int16_t>::dtype());
  // The rule's own node is the first child of what the builder returns, so its name and operands
  // are looked up one level down.
  const auto info = rot.info().children()[0]->info();
  EXPECT_EQ(info.name(), "BitwiseRotateLeft");
  ASSERT_EQ(info.children().size(), 2u);
  EXPECT_EQ(info.children()[0]->dtype(), Ty<std::int16_t>::dtype());
  EXPECT_EQ(info.children()[1]->dtype(), Ty<std::uint32_t>::dtype());
  // 1 turned by 1 is 2, and 2 turned by 2 is 8.
  EXPECT_EQ(read_all<std::int16_t>(rot), (std::vector<std::int16_t>{2, 8}));

  auto count = testing::of_kind<std::int16_t>(bw::kRow<bw::CountOnesKernel>)(values);
  EXPECT_EQ(count.dtype(), Ty<std::uint32_t>::dtype());
  const auto cinfo = count.info().children()[0]->info();
  EXPECT_EQ(cinfo.name(), "CountOnes");
  ASSERT_EQ(cinfo.children().size(), 1u);
  EXPECT_EQ(cinfo.children()[0]->info().name(), "IntoType");
  EXPECT_EQ(cinfo.children()[0]->dtype(), Ty<std::int16_t>::dtype());
  // The whole tree adds exactly 1 to the cost of its source, the IntoType layer included.
  EXPECT_EQ(count.spec().dynamic().cost, values.spec().dynamic().cost + 1.0f);

  auto bools = plain_array<Bool>({true, false}, {2});
  auto x = must(testing::of_kind<Bool>(bw::kRow<bw::XorKernel>)(bools, bools));
  EXPECT_EQ(x.dtype(), Ty<Bool>::dtype());
  EXPECT_EQ(x.info().children()[0]->info().name(), "Xor");

  // Lengths 3 and 2 are refused when the node is built, as an error value and before any read. The
  // message is pinned with both shapes, so rewording it breaks this test.
  auto r = testing::of_kind<std::uint8_t>(bw::kRow<bw::AndKernel>)(plain_array<std::uint8_t>({1, 2, 3}, {3}),
                                                  plain_array<std::uint8_t>({1, 2}, {2}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Op2 shape mismatch between `a` [3] and `b` [2]");
}

}  // namespace
}  // namespace kol
