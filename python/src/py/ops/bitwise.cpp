/*
 * Builds the dispatch tables for the bitwise, shift, rotation, bit-counting and logical operations
 * and ties each to its Python signature and docstring. As the first entry that admits the operands
 * wins, three choices define an operation's typing: the order of the kinds, the cast rule and the
 * treatment of Python ints. Two-operand bit operations cast both sides to one kind under the Safe
 * rule; rotations cast value and amount separately. One-operand bit operations take the input's
 * type exactly as it is. The logical operations reuse the bitwise kernels on operands first cast
 * to bool.
 */
#include "py/ops/bitwise.h"

#include <array>
#include <cstddef>
#include <type_traits>

#include "kol/element_type.h"
#include "kol/ops/bitwise/bitwise.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/util/assert.h"
#include "py/ops/common/binary.h"
#include "py/ops/common/entries.h"
#include "py/ops/common/unary.h"

namespace kol::py::ops::bitwise {
namespace {

using common::CastKind;
using common::CastRule;
using common::kRowEntries;
using common::OpDescriptor;
using common::OpFnDescriptor;
using kol::ops::WeakInt;
using kol::ops::bitwise::kRow;
using K = ScalarKind;
namespace core = kol::ops::bitwise;

// ---- tables ----

// The walk orders. The binary tables put the unsigned type of a width before the signed one, the
// rotations the signed one first, so that first fit gives the promotions of the operation; bool
// comes first, so that two bools stay bool. The logical tables have the one kind bool, to which
// every numeric operand is cast by truth.
constexpr std::array kBitsOrder = {K::Bool, K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64};
// Each width is tried signed first. A u8 value does not fit I8 and goes on to U8, keeping its own
// type. The amount has no influence on this walk, since each entry casts it to the kernel's own
// amount type.
constexpr std::array kRotationOrder = {K::I8, K::U8, K::I16, K::U16, K::I32, K::U32, K::I64, K::U64};
// With a single kind there is no promotion to decide. Casting first is what separates logical from
// bitwise: 2 and 1 are both truthy, so the logical AND is True, while 2 & 1 is 0.
constexpr std::array kBoolOnly = {K::Bool};

// A rotation's value: the kinds its kernel rotates by its amount's type.
template <class Kernel>
struct RotatedValue {
  // Declared without a body, as it serves just to test the constraint. It takes the value alone
  // because the amount's type is fixed by the kernel.
  template <class T>
    requires kol::ops::Accepts<Kernel, T, typename Kernel::Amount>
  void operator()(T) const;
};

// The driver has cast the value to the entry's kind, which the kernel rotates, and the amount to
// the kernel's amount type.
template <class Kernel>
PyResult<storage::ArrayStorageAny> build_rotation(std::array<storage::ArrayStorageAny, 2>&& arrays,
                                                  const common::NoArgs&) {
  // The element type is read here, before the array is moved from below; by now it is the entry's
  // kind and not the caller's original type.
  const auto build = kRow<Kernel>[static_cast<std::size_t>(arrays[0].dtype().scalar_kind())];
  // The row may hold null for a kind without a rotation. `kRotationEntries` lists accepted kinds
  // only, so a null would mean that the table and the row disagree.
  KOL_ASSERT(build != nullptr, "rotation entry without a node");
  return into_py_result(build(std::move(arrays[0]), std::move(arrays[1])));
}

// Made by hand and not with `kRowEntries`, because the two operands of a rotation go to different
// kinds.
template <class Kernel>
constexpr auto kRotationEntries = [] {
  constexpr const auto& kinds = common::kAcceptedKinds<RotatedValue<Kernel>, 1, kRotationOrder>;
  std::array<OpFnDescriptor<2>, kinds.size()> entries{};
  for (std::size_t e = 0; e < kinds.size(); ++e) {
    // The first cast varies with the entry and the second is the same in each. A u8 value with a
    // u32 amount therefore stays u8, where a shared kind would have widened it to u32.
    entries[e] = {{CastKind{CastRule::Safe, kinds[e]}, CastKind{CastRule::Safe, kind_of<typename Kernel::Amount>}},
                  &build_rotation<Kernel>};
  }
  return entries;
}();

}  // namespace

// A Python int beside the two-operand bit operations is a bit pattern: it keeps the other
// operand's type (`WeakInt::Bits`).
namespace bitwise_and {
// For `i8 & u16` the walk passes Bool, U8 and I8, then U16 (no i8), I16 (no u16) and U32 (no i8),
// and stops at I32. `u64` with a signed operand reaches the end without a match and is refused.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "bitwise_and", kRowEntries<kRow<core::AndKernel>, CastRule::Safe, kBitsOrder>, WeakInt::Bits};
}  // namespace bitwise_and
namespace bitwise_or {
// Bool stands first in the order, so two bools stay bool, and OR on them is the logical one.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "bitwise_or", kRowEntries<kRow<core::OrKernel>, CastRule::Safe, kBitsOrder>, WeakInt::Bits};
}  // namespace bitwise_or
namespace bitwise_xor {
// `WeakInt::Bits` shows best here: in `i8_array ^ 0xFF` the int is cut to its low 8 bits, all
// ones, and flips each bit of the element without widening the result.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "bitwise_xor", kRowEntries<kRow<core::XorKernel>, CastRule::Safe, kBitsOrder>, WeakInt::Bits};
}  // namespace bitwise_xor
namespace bitwise_left_shift {
// The amount takes part in promotion like the value, so a u8 array shifted by a u16 array gives
// u16. That also changes the mask on the amount: modulo 16 in place of modulo 8.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "bitwise_left_shift", kRowEntries<kRow<core::BitwiseShiftLeftKernel>, CastRule::Safe, kBitsOrder>, WeakInt::Bits};
}  // namespace bitwise_left_shift
namespace bitwise_right_shift {
// The chosen kind also decides the fill: zeros for an unsigned entry, copies of the sign bit for a
// signed one, so -8 >> 1 in i8 is -4.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "bitwise_right_shift", kRowEntries<kRow<core::BitwiseShiftRightKernel>, CastRule::Safe, kBitsOrder>, WeakInt::Bits};
}  // namespace bitwise_right_shift
namespace bitwise_rotate_left {
// The result type depends on the value operand alone. A signed amount is refused, since the Safe
// rule does not cast it to the unsigned amount type.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "bitwise_rotate_left", kRotationEntries<core::BitwiseRotateLeftKernel>, WeakInt::Bits};
}  // namespace bitwise_rotate_left
namespace bitwise_rotate_right {
// Differs from the left rotation in the kernel alone, so the two accept operands by the same rules
// as long as their kernels accept the same kinds.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "bitwise_rotate_right", kRotationEntries<core::BitwiseRotateRightKernel>, WeakInt::Bits};
}  // namespace bitwise_rotate_right
namespace logical_and {
// `AnyCast` is needed because the Safe rule would not turn a number into a bool. Each operand is
// cast on its own, so mixed types, even u64 with i8, are accepted.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "logical_and", kRowEntries<kRow<core::AndKernel>, CastRule::AnyCast, kBoolOnly>};
}  // namespace logical_and
namespace logical_or {
// Shares `OrKernel` with the bitwise form; on bools the two meanings agree.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "logical_or", kRowEntries<kRow<core::OrKernel>, CastRule::AnyCast, kBoolOnly>};
}  // namespace logical_or
namespace logical_xor {
// The cast has to come before the XOR: 1 and 2 are both True and give False, while 1 ^ 2 on the
// integers is 3, which is truthy.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "logical_xor", kRowEntries<kRow<core::XorKernel>, CastRule::AnyCast, kBoolOnly>};
}  // namespace logical_xor
namespace bitwise_not {
// `Exact` means that the input is not widened to find an entry. The width matters: flipping 5
// gives 250 in u8 but 65530 in u16.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "bitwise_not", kRowEntries<kRow<core::NotKernel>, CastRule::Exact, kBitsOrder>};
}  // namespace bitwise_not
namespace count_ones {
// Widening would change the count for negative values: -1 has 8 set bits in i8 and 16 in i16.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "count_ones", kRowEntries<kRow<core::CountOnesKernel>, CastRule::Exact, kBitsOrder>};
}  // namespace count_ones
namespace count_zeros {
// Depends on the width for every input: 7 has 5 unset bits in u8 and 13 in u16.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "count_zeros", kRowEntries<kRow<core::CountZerosKernel>, CastRule::Exact, kBitsOrder>};
}  // namespace count_zeros
namespace leading_zeros {
// Another width-dependent result: 1 has 7 leading zeros in u8 and 31 in u32, so a cast before
// counting would give a different answer.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "leading_zeros", kRowEntries<kRow<core::LeadingZerosKernel>, CastRule::Exact, kBitsOrder>};
}  // namespace leading_zeros
namespace trailing_zeros {
// Here the width shows for zero only: 8 gives 3 in any width, but 0 gives the width itself.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "trailing_zeros", kRowEntries<kRow<core::TrailingZerosKernel>, CastRule::Exact, kBitsOrder>};
}  // namespace trailing_zeros
namespace reverse_bits {
// Reversal is relative to the width: 1 becomes 128 in u8 and 32768 in u16.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "reverse_bits", kRowEntries<kRow<core::ReverseBitsKernel>, CastRule::Exact, kBitsOrder>};
}  // namespace reverse_bits
namespace swap_bytes {
// The walk order includes bool and the one-byte types, but the entries keep just the kinds the
// kernel accepts, so with the `Exact` rule a u8 input is refused and not widened.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "swap_bytes", kRowEntries<kRow<core::SwapBytesKernel>, CastRule::Exact, kBitsOrder>};
}  // namespace swap_bytes
namespace logical_not {
// The same `NotKernel` as `bitwise_not`, but after a cast to bool. For 5 the bitwise form gives -6
// in i32, which is truthy, while this one gives False.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "logical_not", kRowEntries<kRow<core::NotKernel>, CastRule::AnyCast, kBoolOnly>};
}  // namespace logical_not

namespace {

// Shared by the two-operand functions, rotations included; position 0 is the value and position 1
// the amount.
constexpr Param kParams[] = {arg("a"), arg("b")};
using common::kArrayParams;

// ---- docstrings ----

#define KOL_ARGS_AB                 \
  "Args:\n"                         \
  "    a: First operand.\n"         \
  "    b: Second operand.\n\n"
// Separate from the general argument text because the second operand of a rotation has its own
// type rule.
#define KOL_ARGS_ROTATE                                          \
  "Args:\n"                                                      \
  "    a: Value to rotate.\n"                                    \
  "    b: Rotation amount. Must be castable to `u32`.\n\n"
#define KOL_ARGS_ARRAY "Args:\n    array: Input array.\n\n"
// Like the other return texts below, it ends in a single newline; the docstrings add the second
// before their examples.
#define KOL_RETURNS_BROADCAST                                                                    \
  "Returns:\n"                                                                                   \
  "    A lazy [`kol.Array`][kol.Array] of the promoted dtype and the broadcast shape. No\n"     \
  "    computation occurs until the result is read.\n"
#define KOL_RETURNS_BOOL_BROADCAST                                                               \
  "Returns:\n"                                                                                   \
  "    A lazy [`kol.Array`][kol.Array] of dtype `bool` and the broadcast shape. No computation\n" \
  "    occurs until the result is read.\n"
#define KOL_RETURNS_SAME                                                                         \
  "Returns:\n"                                                                                   \
  "    A lazy [`kol.Array`][kol.Array] with the same shape and dtype as `array`. No\n"          \
  "    computation occurs until the result is read.\n"
// The result is u32 whatever the input type; the largest possible count, 64 for a 64-bit element,
// fits easily.
#define KOL_RETURNS_COUNT                                                                        \
  "Returns:\n"                                                                                   \
  "    A lazy [`kol.Array`][kol.Array] of dtype `u32` with the same shape as `array`. No\n"     \
  "    computation occurs until the result is read.\n"
// Stops in mid-sentence on purpose: each user continues it, either with "and `bool`" or with a
// full stop and the output type.
#define KOL_INTEGER_DTYPES "Supported dtypes: `u8`, `i8`, `u16`, `i16`, `u32`, `i32`, `u64`, `i64`"
// binary.cpp has a macro of the same name whose text describes other rules for Python ints, so
// neither can stand in for the other.
#define KOL_PROMOTION                                                                            \
  "**Type promotion**: operands of different integer or bool dtypes are both cast to the\n"     \
  "smallest integer type that can represent both (Safe casting rules). A Python int is a weak\n" \
  "bit pattern, signed below 2**63: it keeps a signed array's type (with a `u8` array it gives\n"  \
  "`i16`; an int from 2**63 to 2**64 - 1 keeps an unsigned type too) and is cut to that type's\n" \
  "low bits whatever its value, so `i8_array ^ 0xFF` is `i8` with every bit flipped. `u64` with\n" \
  "a signed operand has no common type and is refused.\n\n"                                      \
  "**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.\n\n"
// NaN counts as True because it compares unequal to zero.
#define KOL_LOGICAL_DTYPES                                                                       \
  "Accepted dtypes: the eight integer types, `f16`, `f32`, `f64` and `bool` (complex values\n"  \
  "are accepted too). The output dtype is always `bool`: each element is first cast to bool\n"  \
  "(zero gives False, any non-zero value, NaN included, gives True; a complex value is True\n"   \
  "unless both parts are zero), then the operation is applied.\n\n"

// In bits, 1100 & 0110 = 0100 (4) and 1010 & 0110 = 0010 (2). The unsigned NumPy scalar keeps the
// result u8, where a plain Python 6 would give i16.
constexpr const char* kBitwiseAndDoc =
    "bitwise_and(a, b)\n--\n\n"
    "Element-wise bitwise AND of two arrays.\n\n" KOL_INTEGER_DTYPES
    " and `bool`. The output dtype is the promoted input type. Each pair of corresponding bits is\n"
    "combined; for `bool` this is the logical AND. Available via the `&` operator on arrays.\n\n" KOL_PROMOTION
    "For example `u8 & u16 -> u16` and `i8 & u16 -> i32`.\n\n" KOL_ARGS_AB KOL_RETURNS_BROADCAST
    "\nExamples:\n"
    "    >>> kol.bitwise_and(np.array([12, 10], dtype=np.uint8), np.uint8(6)).numpy()\n"
    "    array([4, 2], dtype=uint8)\n";

// In bits, 1100 | 0001 = 1101 (13) and 1010 | 0001 = 1011 (11).
constexpr const char* kBitwiseOrDoc =
    "bitwise_or(a, b)\n--\n\n"
    "Element-wise bitwise OR of two arrays.\n\n" KOL_INTEGER_DTYPES
    " and `bool`. The output dtype is the promoted input type. Each pair of corresponding bits is\n"
    "combined; for `bool` this is the logical OR. Available via the `|` operator on arrays.\n\n" KOL_PROMOTION
        KOL_ARGS_AB KOL_RETURNS_BROADCAST
    "\nExamples:\n"
    "    >>> kol.bitwise_or(np.array([12, 10], dtype=np.uint8), np.uint8(1)).numpy()\n"
    "    array([13, 11], dtype=uint8)\n";

// In bits, 1100 ^ 0110 = 1010 (10) and 1010 ^ 0110 = 1100 (12). Applying the same mask again
// restores the input.
constexpr const char* kBitwiseXorDoc =
    "bitwise_xor(a, b)\n--\n\n"
    "Element-wise bitwise XOR of two arrays.\n\n" KOL_INTEGER_DTYPES
    " and `bool`. The output dtype is the promoted input type. Each pair of corresponding bits is\n"
    "combined; for `bool` this is the logical exclusive or. Available via the `^` operator on\n"
    "arrays.\n\n" KOL_PROMOTION KOL_ARGS_AB KOL_RETURNS_BROADCAST
    "\nExamples:\n"
    "    >>> kol.bitwise_xor(np.array([12, 10], dtype=np.uint8), np.uint8(6)).numpy()\n"
    "    array([10, 12], dtype=uint8)\n";

// By the formula, 0 gives -(0 + 1) = -1 and 5 gives -(5 + 1) = -6.
constexpr const char* kBitwiseNotDoc =
    "bitwise_not(array)\n--\n\n"
    "Element-wise bitwise NOT (one's complement).\n\n" KOL_INTEGER_DTYPES
    " and `bool`; the output dtype and shape equal the input's. Every bit is flipped, which for\n"
    "`bool` is the logical NOT (any non-zero byte counts as True) and for signed integers gives\n"
    "`-(x + 1)` (0 in `i32` gives -1). Available via the `~` operator on arrays.\n\n" KOL_ARGS_ARRAY KOL_RETURNS_SAME
    "\nExamples:\n"
    "    >>> kol.bitwise_not(np.array([0, 5], dtype=np.int32)).numpy()\n"
    "    array([-1, -6], dtype=int32)\n";

// Traced for u8: the mask is 8 - 1 = 7, 9 & 7 = 1, and 1 << 1 = 2. A negative amount is masked the
// same way: in i8, -1 becomes 7.
#define KOL_SHIFT_COUNT                                                                          \
  "The shift amount is taken modulo the bit width (its two's-complement pattern masked with\n"  \
  "width - 1), so an amount of the width or more does not give zero: on `u8`, `1 << 9` is 2.\n\n"

// Traced: 1 << 2 = 4 and 3 << 2 = 12. Bits pushed past the top are lost, so 128 << 1 in u8 is 0.
constexpr const char* kBitwiseLeftShiftDoc =
    "bitwise_left_shift(a, b)\n--\n\n"
    "Element-wise left shift (`a << b`).\n\n" KOL_INTEGER_DTYPES
    ". The output dtype is the promoted input type. Vacated bits are filled with zeros.\n" KOL_SHIFT_COUNT
        KOL_PROMOTION KOL_ARGS_AB KOL_RETURNS_BROADCAST
    "\nExamples:\n"
    "    >>> kol.bitwise_left_shift(np.array([1, 3], dtype=np.uint8), np.uint8(2)).numpy()\n"
    "    array([ 4, 12], dtype=uint8)\n";

// The example has both signs because a signed shift keeps the sign: -8 becomes -4, not the 124
// that a zero fill of its 8-bit pattern would give.
constexpr const char* kBitwiseRightShiftDoc =
    "bitwise_right_shift(a, b)\n--\n\n"
    "Element-wise right shift (`a >> b`).\n\n" KOL_INTEGER_DTYPES
    ". The output dtype is the promoted input type. The shift is logical (zero-filling) for\n"
    "unsigned and arithmetic (sign-filling) for signed types.\n" KOL_SHIFT_COUNT KOL_PROMOTION KOL_ARGS_AB
        KOL_RETURNS_BROADCAST
    "\nExamples:\n"
    "    >>> kol.bitwise_right_shift(np.array([-8, 8], dtype=np.int8), np.int8(1)).numpy()\n"
    "    array([-4,  4], dtype=int8)\n";

// The limit at 2**63 follows from how a weak int is typed: below it the int counts as signed and
// does not reach u32 under the Safe rule, from it upward it counts as unsigned and does.
#define KOL_ROTATION                                                                             \
  "Value dtypes (`a`): `u8`, `i8`, `u16`, `i16`, `u32`, `i32`, `u64`, `i64`. The amount (`b`)\n"  \
  "must be castable to `u32` under the Safe rules (bool, `u8`, `u16`, `u32`, or a Python int\n"  \
  "from 2**63 to 2**64 - 1, cut to its low 32 bits; a signed amount, a `u64` amount and a Python\n" \
  "int below 2**63 are refused) and is read as `u32`. The output dtype is `a`'s. Bits leaving\n" \
  "one end enter at the other, so none are lost; the amount is taken modulo the bit width.\n"    \
  "Shapes are broadcast following NumPy rules.\n\n"

// 0x81 is 10000001; the top bit leaves on the left and comes back at the bottom, giving 00000011,
// which is 3.
constexpr const char* kBitwiseRotateLeftDoc =
    "bitwise_rotate_left(a, b)\n--\n\n"
    "Element-wise bitwise left rotation.\n\n" KOL_ROTATION KOL_ARGS_ROTATE KOL_RETURNS_BROADCAST
    "\nExamples:\n"
    "    >>> kol.bitwise_rotate_left(np.array([0x81], dtype=np.uint8), np.uint32(1)).numpy()\n"
    "    array([3], dtype=uint8)\n";

// The inverse of the left example in its effect: 00000011 loses its low bit to the top and becomes
// 10000001, which is 129.
constexpr const char* kBitwiseRotateRightDoc =
    "bitwise_rotate_right(a, b)\n--\n\n"
    "Element-wise bitwise right rotation.\n\n" KOL_ROTATION KOL_ARGS_ROTATE KOL_RETURNS_BROADCAST
    "\nExamples:\n"
    "    >>> kol.bitwise_rotate_right(np.array([3], dtype=np.uint8), np.uint32(1)).numpy()\n"
    "    array([129], dtype=uint8)\n";

// Built on `KOL_INTEGER_DTYPES`, which is expanded where this macro is used, so a change to that
// list shows up in the counting docstrings too.
#define KOL_COUNT_DTYPES                                                                         \
  KOL_INTEGER_DTYPES ". The output dtype is `u32`. Signed inputs are counted on their full bit\n" \
  "pattern, sign bit included.\n\n"

// 7 is 00000111, giving 3; -1 in i8 is 11111111, giving 8 with the sign bit counted.
constexpr const char* kCountOnesDoc =
    "count_ones(array)\n--\n\n"
    "Counts the number of set bits (`1`s) in each element (population count).\n\n" KOL_COUNT_DTYPES
    "This is the Hamming weight of each element.\n\n" KOL_ARGS_ARRAY KOL_RETURNS_COUNT
    "\nExamples:\n"
    "    >>> kol.count_ones(np.array([7, -1], dtype=np.int8)).numpy()\n"
    "    array([3, 8], dtype=uint32)\n";

// For u16, 7 has three set bits, so 16 - 3 = 13, and 0 has none, so 16.
constexpr const char* kCountZerosDoc =
    "count_zeros(array)\n--\n\n"
    "Counts the number of unset bits (`0`s) in each element.\n\n" KOL_COUNT_DTYPES
    "The result is the bit width minus `count_ones`.\n\n" KOL_ARGS_ARRAY KOL_RETURNS_COUNT
    "\nExamples:\n"
    "    >>> kol.count_zeros(np.array([7, 0], dtype=np.uint16)).numpy()\n"
    "    array([13, 16], dtype=uint32)\n";

// In u8, 1 is 00000001, with seven zeros above its set bit; 0 has no set bit to stop at and gives
// the full 8.
constexpr const char* kLeadingZerosDoc =
    "leading_zeros(array)\n--\n\n"
    "Counts the number of leading zero bits in each element.\n\n" KOL_COUNT_DTYPES
    "Counted from the most significant bit down to the first set bit; a zero element gives the\n"
    "bit width (32 for a `u32` zero).\n\n" KOL_ARGS_ARRAY KOL_RETURNS_COUNT
    "\nExamples:\n"
    "    >>> kol.leading_zeros(np.array([1, 0], dtype=np.uint8)).numpy()\n"
    "    array([7, 8], dtype=uint32)\n";

// 8 is binary 1000, with three zeros below its set bit; 0 gives the full 32 of its u32 type.
constexpr const char* kTrailingZerosDoc =
    "trailing_zeros(array)\n--\n\n"
    "Counts the number of trailing zero bits in each element.\n\n" KOL_COUNT_DTYPES
    "Counted from the least significant bit up to the first set bit; a zero element gives the\n"
    "bit width (32 for a `u32` zero).\n\n" KOL_ARGS_ARRAY KOL_RETURNS_COUNT
    "\nExamples:\n"
    "    >>> kol.trailing_zeros(np.array([8, 0], dtype=np.uint32)).numpy()\n"
    "    array([ 3, 32], dtype=uint32)\n";

// 1 moves from the lowest to the highest of eight places, which is 128; 170 is 10101010 and turns
// into 01010101, which is 85. Reversing twice gives the input back.
constexpr const char* kReverseBitsDoc =
    "reverse_bits(array)\n--\n\n"
    "Reverses the bit order of each element.\n\n" KOL_INTEGER_DTYPES
    "; the output dtype and shape equal the input's. The most significant bit becomes the least\n"
    "significant and the least significant the most significant.\n\n" KOL_ARGS_ARRAY KOL_RETURNS_SAME
    "\nExamples:\n"
    "    >>> kol.reverse_bits(np.array([1, 170], dtype=np.uint8)).numpy()\n"
    "    array([128,  85], dtype=uint8)\n";

// The bytes 12 34 56 78 come out as 78 56 34 12; the digits inside a byte keep their order, unlike
// in `reverse_bits`.
constexpr const char* kSwapBytesDoc =
    "swap_bytes(array)\n--\n\n"
    "Reverses the byte order of each element.\n\n"
    "Supported dtypes: `i16`, `i32`, `i64`, `u16`, `u32`, `u64`; the output dtype and shape equal\n"
    "the input's. The bytes of each element are reversed, converting between big- and\n"
    "little-endian representation. The one-byte types `i8` and `u8` are not supported, since\n"
    "swapping one byte changes nothing.\n\n" KOL_ARGS_ARRAY KOL_RETURNS_SAME
    "\nExamples:\n"
    "    >>> hex(kol.swap_bytes(np.uint32(0x12345678)).item())\n"
    "    '0x78563412'\n";

// Traced: 0.0 is False, so the first pair gives False; -2.0 and 3 are both non-zero, so the second
// gives True although their types differ.
constexpr const char* kLogicalAndDoc =
    "logical_and(a, b)\n--\n\n"
    "Element-wise logical AND of two arrays.\n\n" KOL_LOGICAL_DTYPES
    "The result is True where both operands are truthy. The cast is the identity for `bool`;\n"
    "mixed dtypes are allowed because each operand is cast to bool on its own, and shapes are\n"
    "broadcast following NumPy rules.\n\n" KOL_ARGS_AB KOL_RETURNS_BOOL_BROADCAST
    "\nExamples:\n"
    "    >>> kol.logical_and(np.array([0.0, -2.0]), np.array([3, 3], dtype=np.uint8)).numpy()\n"
    "    array([False,  True])\n";

// The result is True because of the NaN, since 0 on its own is False.
constexpr const char* kLogicalOrDoc =
    "logical_or(a, b)\n--\n\n"
    "Element-wise logical OR of two arrays.\n\n" KOL_LOGICAL_DTYPES
    "The result is True where at least one operand is truthy. Shapes are broadcast following\n"
    "NumPy rules.\n\n" KOL_ARGS_AB KOL_RETURNS_BOOL_BROADCAST
    "\nExamples:\n"
    "    >>> kol.logical_or(0, float('nan')).item()\n"
    "    True\n";

// After the cast the inputs are [F, T, T] and [T, T, F]. The middle pair agrees and gives False,
// the outer two differ and give True.
constexpr const char* kLogicalXorDoc =
    "logical_xor(a, b)\n--\n\n"
    "Element-wise logical XOR of two arrays.\n\n" KOL_LOGICAL_DTYPES
    "The result is True where exactly one operand is truthy. Shapes are broadcast following\n"
    "NumPy rules.\n\n" KOL_ARGS_AB KOL_RETURNS_BOOL_BROADCAST
    "\nExamples:\n"
    "    >>> kol.logical_xor(np.array([0, 1, 2]), np.array([1, 1, 0])).numpy()\n"
    "    array([ True, False,  True])\n";

// 7 and -1 are both non-zero and give False; the sign has no influence on the cast.
constexpr const char* kLogicalNotDoc =
    "logical_not(array)\n--\n\n"
    "Element-wise logical NOT.\n\n"
    "Accepted dtypes: the eight integer types, `f16`, `f32`, `f64` and `bool` (complex values are\n"
    "accepted too). The output dtype is `bool` and the shape the input's: each element is cast to\n"
    "bool and negated, so the result is True for zero elements and False for non-zero ones (NaN\n"
    "included).\n\n" KOL_ARGS_ARRAY
    "Returns:\n"
    "    A lazy [`kol.Array`][kol.Array] of dtype `bool` with the same shape as `array`. No\n"
    "    computation occurs until the result is read.\n"
    "\nExamples:\n"
    "    >>> kol.logical_not(np.array([0, 7, -1], dtype=np.int16)).numpy()\n"
    "    array([ True, False, False])\n";

}  // namespace

// Builds the constant's name and its docstring's name from `Name`, and the Python name and the
// table's namespace from `N`. The compiler cannot tell that the two arguments belong together, so
// a mismatched pair would publish a function with another operation's docstring.
#define KOL_BINARY(Name, N) \
  constinit const OpDef k##Name##Op = {{#N, kParams}, k##Name##Doc, common::binary_body<N::DISPATCH_TABLE>};
// The one-operand counterpart, with the shared array parameter and the unary body. As in the
// binary macro, the semicolon is part of the expansion, so the uses below have none.
#define KOL_UNARY(Name, N) \
  constinit const OpDef k##Name##Op = {{#N, kArrayParams}, k##Name##Doc, common::unary_body<N::DISPATCH_TABLE>};
// Each line defines one module function. A new operation needs its table namespace and its
// docstring constant in place above before it can be listed here.
KOL_BINARY(BitwiseAnd, bitwise_and)
KOL_BINARY(BitwiseOr, bitwise_or)
KOL_BINARY(BitwiseXor, bitwise_xor)
KOL_BINARY(BitwiseLeftShift, bitwise_left_shift)
KOL_BINARY(BitwiseRightShift, bitwise_right_shift)
KOL_BINARY(BitwiseRotateLeft, bitwise_rotate_left)
KOL_BINARY(BitwiseRotateRight, bitwise_rotate_right)
KOL_BINARY(LogicalAnd, logical_and)
KOL_BINARY(LogicalOr, logical_or)
KOL_BINARY(LogicalXor, logical_xor)
KOL_UNARY(BitwiseNot, bitwise_not)
KOL_UNARY(CountOnes, count_ones)
KOL_UNARY(CountZeros, count_zeros)
KOL_UNARY(LeadingZeros, leading_zeros)
KOL_UNARY(TrailingZeros, trailing_zeros)
KOL_UNARY(ReverseBits, reverse_bits)
KOL_UNARY(SwapBytes, swap_bytes)
KOL_UNARY(LogicalNot, logical_not)
#undef KOL_BINARY
#undef KOL_UNARY

}  // namespace kol::py::ops::bitwise
