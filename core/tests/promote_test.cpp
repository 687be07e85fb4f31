/*
 * Pins down which operand types may be cast to which targets, and which table entry a pair of
 * operands then lands on. Strong operands are judged by type alone; a weak integer is also judged
 * by its value unless the caller asks for its bits. The early tests check single verdicts. The
 * fixture at the end combines them: weak operands are adjusted first, then a scan takes the first
 * entry that admits both, so the order of the entries decides the result.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kol/ops/promote.h"

namespace kol::ops {
namespace {

// Column order of the verdict strings: signed, unsigned, real float, complex, bool. Moving a kind
// here shifts the meaning of each digit in the grids below.
constexpr ScalarKind kColumns[] = {ScalarKind::I8,  ScalarKind::I16, ScalarKind::I32,        ScalarKind::I64,
                                   ScalarKind::U8,  ScalarKind::U16, ScalarKind::U32,        ScalarKind::U64,
                                   ScalarKind::F16, ScalarKind::F32, ScalarKind::F64,        ScalarKind::ComplexF32,
                                   ScalarKind::ComplexF64, ScalarKind::Bool};

// The Safe verdicts, operand rows against target columns in kind order.
TEST(Promote, SafeGrid) {
  struct Row {
    const char* name;
    OperandKey key;
    // One digit per entry of kColumns, '1' where the cast is admitted. For u32, "00010011001010"
    // reads as i64, u32, u64, f64 and Complex<f64>.
    const char* verdicts;
  };
  // Safe does not mean lossless: i64 and u64 reach f64, which cannot hold all their values, but
  // not f32. The weak integer rows use small values, so their zeros come from the class rules or
  // the sign, not from size.
  const Row rows[] = {
      {"bool", OperandKey::of_kind(ScalarKind::Bool), "11111111111111"},
      {"weak bool", OperandKey::weak_of(Rank::Bool), "11111111111111"},
      {"u8", OperandKey::of_kind(ScalarKind::U8), "01111111111110"},
      {"u16", OperandKey::of_kind(ScalarKind::U16), "00110111011110"},
      {"u32", OperandKey::of_kind(ScalarKind::U32), "00010011001010"},
      {"u64", OperandKey::of_kind(ScalarKind::U64), "00000001001010"},
      {"weak unsigned", OperandKey::weak_unsigned(5), "11111111111110"},
      {"i8", OperandKey::of_kind(ScalarKind::I8), "11110000111110"},
      {"i16", OperandKey::of_kind(ScalarKind::I16), "01110000011110"},
      {"i32", OperandKey::of_kind(ScalarKind::I32), "00110000001010"},
      {"i64", OperandKey::of_kind(ScalarKind::I64), "00010000001010"},
      {"weak signed", OperandKey::weak_signed(-5), "11110000111110"},
      {"f16", OperandKey::of_kind(ScalarKind::F16), "00000000111110"},
      {"f32", OperandKey::of_kind(ScalarKind::F32), "00000000011110"},
      {"f64", OperandKey::of_kind(ScalarKind::F64), "00000000001010"},
      {"weak float", OperandKey::weak_of(Rank::Float), "00000000111110"},
      {"Complex<f32>", OperandKey::of_kind(ScalarKind::ComplexF32), "00000000000110"},
      {"Complex<f64>", OperandKey::of_kind(ScalarKind::ComplexF64), "00000000000010"},
      {"weak complex", OperandKey::weak_of(Rank::Complex), "00000000000110"},
  };
  for (const Row& r : rows) {
    std::string got;
    // Building the whole row before comparing makes a failure show every column of the operand at
    // once.
    for (ScalarKind d : kColumns) got += is_cast_allowed({CastRule::Safe, d}, r.key) ? '1' : '0';
    EXPECT_EQ(got, r.verdicts) << r.name;
  }
}

TEST(Promote, ExactAndAnyCast) {
  EXPECT_TRUE(is_cast_allowed({CastRule::Exact, ScalarKind::F32}, OperandKey::of_kind(ScalarKind::F32)));
  EXPECT_FALSE(is_cast_allowed({CastRule::Exact, ScalarKind::F64}, OperandKey::of_kind(ScalarKind::F32)));
  // A weak float has no width of its own, so Exact accepts each real float type for it.
  for (ScalarKind d : {ScalarKind::F16, ScalarKind::F32, ScalarKind::F64}) {
    EXPECT_TRUE(is_cast_allowed({CastRule::Exact, d}, OperandKey::weak_of(Rank::Float)));
  }
  // The value 1 would fit u8; the refusal is by class, as a weak signed integer does not match an
  // unsigned target.
  EXPECT_FALSE(is_cast_allowed({CastRule::Exact, ScalarKind::U8}, OperandKey::weak_signed(1)));
  EXPECT_TRUE(is_cast_allowed({CastRule::Exact, ScalarKind::Bool}, OperandKey::weak_of(Rank::Bool)));
  std::string any;
  // AnyCast still has a limit: a complex operand may narrow to Complex<f32> or become bool, but
  // never a real number or an integer.
  for (ScalarKind d : kColumns) any += is_cast_allowed({CastRule::AnyCast, d}, OperandKey::of_kind(ScalarKind::ComplexF64)) ? '1' : '0';
  EXPECT_EQ(any, "00000000000111");
  for (ScalarKind d : kColumns) EXPECT_TRUE(is_cast_allowed({CastRule::AnyCast, d}, OperandKey::of_kind(ScalarKind::U64)));
}

TEST(Promote, WeakIntegersReachOnlyTypesThatHoldThem) {
  struct Case {
    OperandKey key;
    ScalarKind target;
    bool fits;
  };
  // Only the value counts here, not the class: weak signed 255 fits u8, though a Safe cast of it
  // to an unsigned type is refused. The f16 edge is the midpoint between its largest finite value,
  // 65504, and the next step, 65536: 65520 is a tie that rounds up to infinity.
  const Case cases[] = {
      {OperandKey::weak_signed(127), ScalarKind::I8, true},    {OperandKey::weak_signed(128), ScalarKind::I8, false},
      {OperandKey::weak_signed(-128), ScalarKind::I8, true},   {OperandKey::weak_signed(-129), ScalarKind::I8, false},
      {OperandKey::weak_signed(1000), ScalarKind::I16, true},  {OperandKey::weak_signed(255), ScalarKind::U8, true},
      {OperandKey::weak_signed(256), ScalarKind::U8, false},   {OperandKey::weak_signed(-1), ScalarKind::U64, false},
      {OperandKey::weak_unsigned(~std::uint64_t(0)), ScalarKind::U64, true},
      {OperandKey::weak_unsigned(~std::uint64_t(0)), ScalarKind::I64, false},
      // f16 rounds magnitudes from 65520 up to infinity; every other float type holds every int.
      {OperandKey::weak_signed(65519), ScalarKind::F16, true},   {OperandKey::weak_signed(65520), ScalarKind::F16, false},
      {OperandKey::weak_signed(-65519), ScalarKind::F16, true},  {OperandKey::weak_signed(-65520), ScalarKind::F16, false},
      {OperandKey::weak_signed(1 << 30), ScalarKind::F16, false},
      {OperandKey::weak_unsigned(~std::uint64_t(0)), ScalarKind::F32, true},
      {OperandKey::weak_signed(std::numeric_limits<std::int64_t>::min()), ScalarKind::F32, true},
      {OperandKey::weak_unsigned(~std::uint64_t(0)), ScalarKind::ComplexF32, true},
  };
  for (const Case& c : cases) EXPECT_EQ(weak_int_fits(c.key, c.target), c.fits) << static_cast<int>(c.target);
  // A strong operand is never range-checked.
  EXPECT_TRUE(weak_int_fits(OperandKey::of_kind(ScalarKind::I64), ScalarKind::I8));
}

// Read as a bit pattern, a weak integer passes the class rules whatever its value.
TEST(Promote, WeakIntegerBitPatternsSkipTheValueCheck) {
  const CastKind i8{CastRule::Safe, ScalarKind::I8}, u32{CastRule::Safe, ScalarKind::U32};
  const CastKind f16{CastRule::Safe, ScalarKind::F16};
  for (const OperandKey key : {OperandKey::weak_signed(255), OperandKey::weak_unsigned(~std::uint64_t(0))}) {
    EXPECT_FALSE(is_cast_allowed(i8, key));
    EXPECT_TRUE(is_cast_allowed(i8, key, WeakInt::Bits));
    // Asserted only with Bits because the two keys differ without it: 255 fits f16 by value, the
    // largest u64 does not.
    EXPECT_TRUE(is_cast_allowed(f16, key, WeakInt::Bits));
  }
  EXPECT_TRUE(is_cast_allowed(u32, OperandKey::weak_unsigned(~std::uint64_t(0)), WeakInt::Bits));
  // The class rules still hold: a signed int never becomes unsigned.
  EXPECT_FALSE(is_cast_allowed(u32, OperandKey::weak_signed(3), WeakInt::Bits));
}

// The add table of the arithmetic family: 13 Safe entries, both operands of one type.
class AddTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order matters, as the scan stops at the first match: u8 precedes i8, narrow precedes wide,
    // and integers precede floats. Two bools therefore give u8.
    for (ScalarKind k : {ScalarKind::U8, ScalarKind::I8, ScalarKind::U16, ScalarKind::I16, ScalarKind::U32,
                         ScalarKind::I32, ScalarKind::U64, ScalarKind::I64, ScalarKind::F16, ScalarKind::F32,
                         ScalarKind::F64, ScalarKind::ComplexF32, ScalarKind::ComplexF64}) {
      kinds_.push_back({CastKind{CastRule::Safe, k}, CastKind{CastRule::Safe, k}});
    }
    // A second loop, since the spans point into the elements of kinds_: taken while kinds_ was
    // still growing, they would dangle once it reallocated.
    for (const auto& k : kinds_) entries_.push_back(k);
  }
  ScalarKind pick(OperandKey a, OperandKey b) {
    std::array<OperandKey, 2> keys{a, b};
    // Must run before the scan. Unadjusted, weak 2 and 3 would both be admitted by i8 and stop
    // there, where i64 is expected.
    adjust_all_weak(keys);
    const auto e = first_admitting(entries_, keys);
    return e ? kinds_[*e][0].target : ScalarKind::Bool;  // bool: none (add has no bool entry)
  }
  std::vector<std::array<CastKind, 2>> kinds_;
  // Views of kinds_ at the same indices, so an index found here also selects from kinds_, which
  // must not change after SetUp.
  std::vector<std::span<const CastKind>> entries_;
};

TEST_F(AddTable, WorkedExamples) {
  const auto k = OperandKey::of_kind;
  // u8 and u16 refuse the weak signed operand by class and i8 refuses u8, which leaves i16 as the
  // first entry to take both.
  EXPECT_EQ(pick(k(ScalarKind::U8), OperandKey::weak_signed(1)), ScalarKind::I16);
  EXPECT_EQ(pick(k(ScalarKind::U8), k(ScalarKind::I32)), ScalarKind::I32);
  // u64 reaches no signed type and i64 no unsigned one; f64 is the first type that Safe allows for
  // both.
  EXPECT_EQ(pick(k(ScalarKind::U64), k(ScalarKind::I64)), ScalarKind::F64);
  EXPECT_EQ(pick(k(ScalarKind::U64), OperandKey::weak_signed(1)), ScalarKind::F64);
  EXPECT_EQ(pick(k(ScalarKind::I32), k(ScalarKind::F32)), ScalarKind::F64);
  EXPECT_EQ(pick(k(ScalarKind::I8), OperandKey::weak_of(Rank::Float)), ScalarKind::F16);
  EXPECT_EQ(pick(k(ScalarKind::Bool), k(ScalarKind::Bool)), ScalarKind::U8);
  EXPECT_EQ(pick(OperandKey::weak_signed(2), OperandKey::weak_signed(3)), ScalarKind::I64);
  EXPECT_EQ(pick(OperandKey::weak_of(Rank::Float), OperandKey::weak_signed(3)), ScalarKind::F64);
  EXPECT_EQ(pick(OperandKey::weak_of(Rank::Bool), OperandKey::weak_of(Rank::Bool)), ScalarKind::U8);
  EXPECT_EQ(pick(k(ScalarKind::F32), OperandKey::weak_signed(3)), ScalarKind::F32);
  EXPECT_EQ(pick(k(ScalarKind::I8), k(ScalarKind::U8)), ScalarKind::I16);
  // A weak int that an integer entry cannot hold moves the scan on.
  EXPECT_EQ(pick(k(ScalarKind::I8), OperandKey::weak_signed(1000)), ScalarKind::I16);
  EXPECT_EQ(pick(k(ScalarKind::U8), OperandKey::weak_signed(-1)), ScalarKind::I16);
  // 70000 is past i16's 32767, and u32 refuses a signed operand, so the scan reaches i32.
  EXPECT_EQ(pick(k(ScalarKind::U8), OperandKey::weak_signed(70000)), ScalarKind::I32);
  EXPECT_EQ(pick(k(ScalarKind::I64), OperandKey::weak_unsigned(~std::uint64_t(0))), ScalarKind::F64);
  // ... and past f16 where the int would be infinite there.
  EXPECT_EQ(pick(k(ScalarKind::I8), OperandKey::weak_unsigned(std::uint64_t(1) << 63)), ScalarKind::F32);
  // The strong f16 operand alone would stop at f16; the weak value moves the result to f32, while
  // -65519 on the next line still rounds to a finite f16.
  EXPECT_EQ(pick(k(ScalarKind::F16), OperandKey::weak_signed(70000)), ScalarKind::F32);
  EXPECT_EQ(pick(k(ScalarKind::F16), OperandKey::weak_signed(-65519)), ScalarKind::F16);
}

}  // namespace
}  // namespace kol::ops
