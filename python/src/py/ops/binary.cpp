/*
 * Builds the dispatch tables for the arithmetic operations and ties each to its Python signature,
 * docstring and body. A table is an ordered list of entries, and the first one that both operands
 * can be cast to decides the element types, so the order of kinds is what defines type promotion.
 * Most operations use one table through the shared `binary_body`. `power` has its own body, which
 * looks at the exponent's value and may switch to a table that squares the base or takes its root.
 * Those special tables keep the exponent's kind in their entries so that the result type does not
 * depend on the shortcut.
 */
#include "py/ops/binary.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "kol/ops/binary/arithmetic.h"
#include "kol/ops/elementwise/accepts.h"
#include "kol/ops/unary/unary.h"
#include "kol/util/assert.h"
#include "py/ops/common/binary.h"
#include "py/ops/common/entries.h"
#include "py/ops/common/operand.h"

namespace kol::py::ops::binary {
namespace {

using common::kPromotionOrder;
using common::kRowEntries;
using common::new2;
using common::OpDescriptor;
using common::OpFnDescriptor;
using common::operand::Operand;
using K = ScalarKind;
namespace core = kol::ops::binary;
using core::kRow;
namespace core_unary = kol::ops::unary;
// Used by every table here: an operand is cast just where the Safe rule admits it, which is why
// `i32 + f32` passes the f32 entry and lands on f64.
constexpr auto kSafe = common::CastRule::Safe;

// ---- core builders ----

// Every power entry builds its node over operands the driver has cast to a pair the power's (or
// the base rule's) kernel accepts, so the core always has a node for them.
Result<storage::ArrayStorageAny> pow(storage::ArrayStorageAny base, storage::ArrayStorageAny exponent) {
  // The core selects the kernel from the two runtime element types, which the driver has already
  // set to those of the chosen entry.
  auto node = core::make_pow(std::move(base), std::move(exponent));
  // A miss would mean that `kPowerPairs` lists a pair the core cannot build, an inconsistency in
  // the tables and not a user error.
  KOL_ASSERT(node.has_value(), "power entry without a node");
  return std::move(*node);
}

// The node of a one-operand rule over the base; the exponent took part in promotion only and is
// released here.
template <class Kernel>
Result<storage::ArrayStorageAny> of_base(storage::ArrayStorageAny base, storage::ArrayStorageAny) {
  // The kernel is fixed by the template argument, and the row supplies its builder for the base's
  // element type.
  auto node = kol::ops::build_kind(core_unary::kRow<Kernel>, std::move(base));
  KOL_ASSERT(node.has_value(), "power entry without a node");
  return std::move(*node);
}

// ---- tables ----

// The two divisions share one kernel and split its kinds: the true quotient over the floats and
// complex types, the truncating one over the integers.
constexpr std::array kFloatOrder = {K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64};
// Widths grow and unsigned comes before signed in each. For `u8 // i32` the entries U8 to U32 each
// fail to admit one of the operands, and I32 is the first to take both.
constexpr std::array kIntegerOrder = {K::U8, K::I8, K::U16, K::I16, K::U32, K::I32, K::U64, K::I64};

// The (base, exponent) pairs the power's kernel accepts, bases in promotion order and each base's
// exponents in promotion order; with `BaseKernel`, only those whose base that one-operand kernel
// also accepts (the rules a scalar exponent selects).
template <class BaseKernel = void>
constexpr auto kPowerPairs = [] {
  // Tells whether an entry for base kind `a` and exponent kind `e` may exist. It runs at compile
  // time, both to size the array and to fill it.
  constexpr auto kAccepts = [](ScalarKind a, ScalarKind e) {
    // Asks the kernel about each pair of types once and stores the answers, since the kinds arrive
    // as values in the loops while `Accepts` needs types.
    constexpr auto kTable = make_kind_table([](auto base) {
      return make_kind_table([](auto exponent) {
        return kol::ops::Accepts<core::PowKernel, typename decltype(base)::type, typename decltype(exponent)::type>;
      });
    });
    // Resolved at compile time, so with the default void no one-operand kernel is queried.
    if constexpr (!std::is_void_v<BaseKernel>) {
      if (!common::kernel_accepts<BaseKernel, 1>(a)) return false;
    }
    // Base first, exponent second; the relation is not symmetric, because an integer base takes
    // unsigned exponents and a float base takes integer or float ones.
    return kTable[static_cast<std::size_t>(a)][static_cast<std::size_t>(e)];
  };
  // First pass: an array's size has to be a constant, so the accepted pairs are counted before any
  // is stored.
  constexpr std::size_t kCount = [&] {
    std::size_t n = 0;
    for (ScalarKind a : common::kPromotionOrder) {
      // The bool adds 0 or 1.
      for (ScalarKind e : common::kPromotionOrder) n += kAccepts(a, e);
    }
    return n;
  }();
  std::array<std::array<ScalarKind, 2>, kCount> pairs{};
  std::size_t n = 0;
  // Second pass, with the same loops and the same test as the count, so `n` ends exactly at
  // `kCount`. Changing one pass without the other would leave blank entries or write past the end.
  for (ScalarKind a : common::kPromotionOrder) {
    // With the base in the outer loop, first fit prefers the earliest base kind. For `i8 ** i8`
    // the unsigned exponents of the integer bases cannot take a signed operand, so the walk goes
    // on to base f32.
    for (ScalarKind e : common::kPromotionOrder) {
      if (kAccepts(a, e)) pairs[n++] = {a, e};
    }
  }
  return pairs;
}();

// Turns a list of kind pairs into table entries that share one builder. Entry i comes from pair i,
// so the order of the pairs becomes the order in which the driver tries them.
template <kol::ops::NodeBuilder2 Build, const auto& Pairs>
constexpr auto kPairEntries = [] {
  std::array<OpFnDescriptor<2>, Pairs.size()> entries{};
  // The two kinds may differ, unlike in the row tables, where both operands go to one kind.
  for (std::size_t i = 0; i < Pairs.size(); ++i) entries[i] = new2<Build>(kSafe, Pairs[i][0], Pairs[i][1]);
  return entries;
}();

}  // namespace

// The kinds of each table's order that its kernel accepts on two operands of one kind.
namespace add {
// Integers come out in an integer type and wrap there: for u8, 250 + 10 = 260 is stored as 260 -
// 256 = 4.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "add", kRowEntries<kRow<core::AddKernel>, kSafe, kPromotionOrder>};
}  // namespace add
namespace subtract {
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "subtract", kRowEntries<kRow<core::SubKernel>, kSafe, kPromotionOrder>};
}  // namespace subtract
namespace multiply {
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "multiply", kRowEntries<kRow<core::MulKernel>, kSafe, kPromotionOrder>};
}  // namespace multiply
namespace divide {
// With no integer entry present, integer operands have to move to a float: `u8 / u8` fits f16 at
// once, while `i32 / i32` passes f16 and f32 and stops at f64.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "divide", kRowEntries<kRow<core::DivKernel>, kSafe, kFloatOrder>};
}  // namespace divide
namespace floor_divide {
// With no float entry present, a float or complex operand finds nothing to cast to and the call is
// refused.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "floor_divide", kRowEntries<kRow<core::DivKernel>, kSafe, kIntegerOrder>};
}  // namespace floor_divide
namespace power {
// The general table, used for array exponents and for scalars without a special rule.
constinit const OpDescriptor<2> DISPATCH_TABLE = {"power", kPairEntries<&pow, kPowerPairs<>>};
// The same pair list as the general table, cut to the bases the square accepts. A signed exponent
// of 2 therefore still sends an integer base to a float type, just as an exponent of 3 does.
constinit const OpDescriptor<2> SQUARE_TABLE = {
    "power", kPairEntries<&of_base<core_unary::SquareKernel>, kPowerPairs<core_unary::SquareKernel>>};
// Reached with a float exponent only, and a float exponent needs a float base, so an integer base
// is promoted before the root is taken.
constinit const OpDescriptor<2> SQRT_TABLE = {
    "power", kPairEntries<&of_base<core_unary::SqrtKernel>, kPowerPairs<core_unary::SqrtKernel>>};
}  // namespace power

namespace {

// ---- bodies ----

// The table an exponent selects, looked at as extracted: only a scalar (weak or strong) can pick
// a special table, an integer 2 or a float 2.0 the square, a float 0.5 the square root.
const OpDescriptor<2>& power_table(const Operand& exponent) {
  // Null when the exponent is not held as a scalar.
  const auto* scalar = std::get_if<Operand::Scalar>(&exponent.variant());
  // An array exponent takes the general table even if every element is 2, since its elements are
  // not read here.
  if (scalar == nullptr) return power::DISPATCH_TABLE;
  using S = common::operand::Scalar;
  // The return type is spelled out to keep the reference; a deduced one would copy the table and
  // leave the function returning a dangling reference.
  return std::visit(
      [](const auto& v) -> const OpDescriptor<2>& {
        using V = std::decay_t<decltype(v)>;
        // Integers can match the square alone, as no integer equals 0.5.
        if constexpr (std::is_same_v<V, S::U64> || std::is_same_v<V, S::I64>) {
          if (v.value == 2) return power::SQUARE_TABLE;
        } else if constexpr (std::is_same_v<V, S::F64>) {
          // Exact comparison is enough: 2.0 and 0.5 are both represented exactly in binary
          // floating point, and a value next to them, such as 0.5000001, has to use the general
          // power.
          if (v.value == 2.0) return power::SQUARE_TABLE;
          if (v.value == 0.5) return power::SQRT_TABLE;
        }
        // Everything else ends here, including bools, complex scalars (2+0j is not treated as 2)
        // and ordinary values such as 3.
        return power::DISPATCH_TABLE;
      },
      scalar->value.value);
}

// Like the shared binary body, except that the table is chosen for each call. Only slot 1 is
// inspected, so `2 ** array` gets no special treatment.
PyObject* power_body(std::span<PyObject* const> slots) {
  auto operands = common::binary_operands(slots[0], slots[1]);
  if (!operands) return nullptr;
  // Broadcasting gives a scalar its shape but keeps its value and kind.
  const OpDescriptor<2>& table = power_table((*operands)[1]);
  // The table has static storage, so the reference stays valid after the operands it was chosen
  // from are moved away.
  return common::dispatch_binary(table, std::move(*operands));
}

// Position sets the slot: `a` goes to slot 0 and `b` to slot 1.
constexpr Param kParams[] = {arg("a"), arg("b")};
// Method forms list just the argument after `self`.
constexpr Param kOtherParams[] = {arg("other")};
constexpr Param kExponentParams[] = {arg("exponent")};
// The method's one argument goes to body slot 1, the right-hand side. The side matters for
// subtract, divide and pow, which are not commutative.
constexpr std::uint8_t kSecondSlot[] = {1};

// ---- docstrings ----

#define KOL_PROMOTION                                                                            \
  "**Type promotion**: if `a` and `b` have different dtypes, both are cast under the Safe\n"     \
  "casting rules to the types of the first entry of the operation's table that admits them\n"   \
  "(for example `u8 + i32 -> i32`, `i32 + f32 -> f64`, `u8 // i32 -> i32`). A Python scalar is\n" \
  "weak: it adapts to the other operand's width (`u8_array + 1 -> i16`, since a Python int is\n" \
  "signed; `f16_array + 1.5 -> f16`), but a Python int's value can widen the result type: it\n"  \
  "never goes to a type that cannot hold it, an integer type out of its range or `f16` where it\n" \
  "would round to infinity (`i8_array + 300 -> i16`, `i8_array + 2**63 -> f32`).\n\n"            \
  "**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.\n\n"
// Ends in a single newline, so each docstring starts its examples with another one to get a blank
// line. bitwise.cpp gives this macro name another text, so the two files have to stay separate
// translation units.
#define KOL_ARGS_AB                                                                              \
  "Args:\n"                                                                                      \
  "    a: First operand: a kol.Array, a NumPy array or scalar, or a Python scalar.\n"            \
  "    b: Second operand, likewise.\n\n"                                                         \
  "Returns:\n"                                                                                   \
  "    A lazy [`kol.Array`][kol.Array] of the broadcast shape. No computation occurs until the\n" \
  "    result is read.\n"

constexpr const char* kAddDoc =
    "add(a, b)\n--\n\n"
    "Element-wise addition of two arrays.\n\n"
    "Supported dtypes: all integer, floating-point and complex types. Integers wrap on overflow\n"
    "(two's complement); complex components are added independently. Available via the `+`\n"
    "operator on arrays.\n\n" KOL_PROMOTION KOL_ARGS_AB
    "\nExamples:\n"
    "    >>> kol.add(np.array([1, 2]), np.array([10, 20])).numpy()\n"
    "    array([11, 22])\n"
    "    >>> (kol.asarray(np.array([250], dtype=np.uint8)) + np.uint8(10)).numpy()\n"
    "    array([4], dtype=uint8)\n";

// Both operand orders are shown because they differ: [5, 7] - 1 is [4, 6], and 1 - [5, 7] is [-4,
// -6].
constexpr const char* kSubtractDoc =
    "subtract(a, b)\n--\n\n"
    "Element-wise subtraction of two arrays (`a - b`).\n\n"
    "Supported dtypes: all integer, floating-point and complex types. Integers wrap on\n"
    "underflow. Available via the `-` operator on arrays.\n\n" KOL_PROMOTION KOL_ARGS_AB
    "\nExamples:\n"
    "    >>> kol.subtract(np.array([5, 7]), 1).numpy()\n"
    "    array([4, 6])\n"
    "    >>> (1 - kol.asarray(np.array([5, 7]))).numpy()\n"
    "    array([-4, -6])\n";

// The complex example by the formula: the real part is 1*3 - 2*4 = -5 and the imaginary part 1*4 +
// 2*3 = 10.
constexpr const char* kMultiplyDoc =
    "multiply(a, b)\n--\n\n"
    "Element-wise multiplication of two arrays.\n\n"
    "Supported dtypes: all integer, floating-point and complex types. Integers wrap; complex\n"
    "values use the full product `(a + bi) * (c + di) = (ac - bd) + (ad + bc)i`. Available via\n"
    "the `*` operator on arrays.\n\n" KOL_PROMOTION KOL_ARGS_AB
    "\nExamples:\n"
    "    >>> kol.multiply(np.array([1.5, 2.0]), 2.0).numpy()\n"
    "    array([3., 4.])\n"
    "    >>> kol.multiply(np.array([1 + 2j]), np.array([3 + 4j])).numpy()\n"
    "    array([-5.+10.j])\n";

constexpr const char* kDivideDoc =
    "divide(a, b)\n--\n\n"
    "Element-wise (true) division of two arrays (`a / b`).\n\n"
    "Supported dtypes: `f16`, `f32`, `f64`, `Complex<f32>`, `Complex<f64>`; integer operands are\n"
    "promoted to a floating-point type (`u8 / u8 -> f16`, `i16 / i16 -> f32`, `i32 / i32 -> f64`).\n"
    "For floats, division by zero produces infinities or NaN; complex values use the full\n"
    "(unscaled) quotient. Available via the `/` operator on arrays.\n\n" KOL_PROMOTION KOL_ARGS_AB
    "\nExamples:\n"
    "    >>> kol.divide(np.array([1.0, -1.0]), np.array([4.0, 0.0])).numpy()\n"
    "    array([0.25, -inf])\n"
    "    >>> kol.divide(1, 2).item()\n"
    "    0.5\n";

// Traced: -7 / 2 is -3.5, which truncation takes to -3 and flooring would take to -4.
constexpr const char* kFloorDivideDoc =
    "floor_divide(a, b)\n--\n\n"
    "Element-wise integer division of two arrays (`a // b`).\n\n"
    "Supported dtypes: the eight integer types (floating-point and complex operands are\n"
    "refused). The result truncates toward zero, so for signed operands with a negative quotient\n"
    "it differs from NumPy's `floor_divide`: `-7 // 2` is `-3` here, `-4` in NumPy; for unsigned\n"
    "operands the two agree. Dividing by zero, or the smallest signed value by -1, makes the read\n"
    "of the result fail with the internal failure (a `BaseException`, not an `Exception`)\n"
    "\"attempt to divide by zero\" or \"attempt to divide with overflow\". Available via the\n"
    "`//` operator on arrays.\n\n" KOL_PROMOTION KOL_ARGS_AB
    "\nExamples:\n"
    "    >>> kol.floor_divide(np.array([7, -7]), 2).numpy()\n"
    "    array([ 3, -3])\n"
    "    >>> (kol.asarray(np.array([9], dtype=np.uint8)) // np.uint8(4)).numpy()\n"
    "    array([2], dtype=uint8)\n";

// In the last example the exponent is an unsigned NumPy scalar, so the u8 base keeps its type:
// 2**3 = 8 and 3**3 = 27. A plain 3 would give floats.
constexpr const char* kPowerDoc =
    "power(a, b)\n--\n\n"
    "Element-wise exponentiation (`a` raised to the power `b`).\n\n"
    "Supported base dtypes: `u8`, `i8`, `u16`, `i16`, `u32`, `i32`, `u64`, `i64`, `f32`, `f64`.\n"
    "An integer base takes a non-negative integer exponent (cast to an unsigned type), a float\n"
    "base an integer or float exponent. For a directly supported pair the output dtype equals\n"
    "the base dtype; integer results wrap on overflow; a negative base with a non-integer\n"
    "exponent produces NaN. A signed exponent cannot fill the unsigned-exponent slot, so an\n"
    "integer base with a signed exponent promotes to float (`i8 ** i8 -> f32`, `i32 ** i32 ->\n"
    "f64`; a plain Python `int` is signed, so `power(int_array, 3)` is float, while a NumPy\n"
    "`np.uint32` exponent keeps an integer result). The widest exponent slot is 32-bit, so a\n"
    "64-bit exponent also promotes to float (`u8 ** u64 -> f64`). An `f16` base computes in `f32`\n"
    "(`f16 ** f16 -> f32`) and a bool base as `u8`; complex bases are refused.\n\n"
    "A scalar exponent equal to 2 gives the square of the base and a float exponent equal to 0.5\n"
    "its square root, with the dtype the general power would have. Available via the `**`\n"
    "operator on arrays (without a modulo).\n\n" KOL_PROMOTION KOL_ARGS_AB
    "\nExamples:\n"
    "    >>> kol.power(np.array([2.0, 3.0]), 2).numpy()\n"
    "    array([4., 9.])\n"
    "    >>> kol.power(np.array([2, 3], dtype=np.uint8), np.uint8(3)).numpy()\n"
    "    array([ 8, 27], dtype=uint8)\n";

// Holds what differs from the module function, namely the name, the parameter, the slot and a
// short docstring; the body is shared. `$self` is CPython's mark for the bound argument in a
// signature header.
constexpr MethodForm kAddMethod = {{"add", kOtherParams}, kSecondSlot,
                                   "add($self, other)\n--\n\nElement-wise `self + other`. See [`kol.add()`][kol.add]."};
constexpr MethodForm kSubtractMethod = {
    {"subtract", kOtherParams}, kSecondSlot, "subtract($self, other)\n--\n\nElement-wise `self - other`."
                                             " See [`kol.subtract()`][kol.subtract]."};
constexpr MethodForm kMultiplyMethod = {
    {"multiply", kOtherParams}, kSecondSlot, "multiply($self, other)\n--\n\nElement-wise `self * other`."
                                             " See [`kol.multiply()`][kol.multiply]."};
constexpr MethodForm kDivideMethod = {
    {"divide", kOtherParams}, kSecondSlot, "divide($self, other)\n--\n\nElement-wise `self / other`."
                                           " See [`kol.divide()`][kol.divide]."};
// Named `pow` while the module function is `power`; both run `power_body`, so the special
// exponents work here too.
constexpr MethodForm kPowMethod = {
    {"pow", kExponentParams}, kSecondSlot, "pow($self, exponent)\n--\n\nElement-wise `self ** exponent`."
                                           " See [`kol.power()`][kol.power]."};

}  // namespace

// The table is a template argument of the body, so each operation gets its own function with the
// table fixed at compile time. External linkage comes from the extern declarations in binary.h.
constinit const MethodOpDef kAddOp = {{"add", kParams}, kAddDoc, common::binary_body<add::DISPATCH_TABLE>, &kAddMethod};
constinit const MethodOpDef kSubtractOp = {
    {"subtract", kParams}, kSubtractDoc, common::binary_body<subtract::DISPATCH_TABLE>, &kSubtractMethod};
constinit const MethodOpDef kMultiplyOp = {
    {"multiply", kParams}, kMultiplyDoc, common::binary_body<multiply::DISPATCH_TABLE>, &kMultiplyMethod};
constinit const MethodOpDef kDivideOp = {{"divide", kParams}, kDivideDoc, common::binary_body<divide::DISPATCH_TABLE>, &kDivideMethod};
// A plain `OpDef`, because integer division has no method form.
constinit const OpDef kFloorDivideOp = {
    {"floor_divide", kParams}, kFloorDivideDoc, common::binary_body<floor_divide::DISPATCH_TABLE>};
// Uses `power_body` in place of `binary_body`, which is bound to a single table.
constinit const MethodOpDef kPowerOp = {{"power", kParams}, kPowerDoc, power_body, &kPowMethod};

}  // namespace kol::py::ops::binary
