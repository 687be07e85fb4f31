/*
 * Exposes six element-wise comparisons plus maximum and minimum to Python. Each operation pairs a
 * constant dispatch table, built from a core kernel's row, with an OpDef that joins its name,
 * parameters, docstring and a body instantiated over that table. A call by name runs the OpDef
 * body, while a comparison operator goes through `rich_compare`, which picks one of the same
 * tables by its code. Operator and function therefore share kernels and cast rules. The tables and
 * OpDefs are constant-initialised, so no start-up order matters between them.
 */
#include "py/ops/compare.h"

#include <array>
#include <cstdint>
#include <utility>

#include "kol/ops/compare/compare.h"
#include "kol/util/assert.h"
#include "py/ops/common/binary.h"
#include "py/ops/common/entries.h"

namespace kol::py::ops::compare {
namespace {

using common::kPromotionOrder;
using common::kRowEntries;
using common::OpDescriptor;
namespace core = kol::ops::compare;
using core::kRow;
// Shared by all eight tables, so changing it alters promotion for every operation here and makes
// the text in KOL_PROMOTION wrong.
constexpr auto kSafe = common::CastRule::Safe;

}  // namespace

// ---- tables ----

// Each in promotion order: the kinds the kernel accepts on two operands of one kind (so two bools
// take u8).
namespace equal {
// Used twice below, as a template argument of `binary_body` and by address in `kTables`, so it has
// to be an object with static storage. constinit rejects any entry that would need run-time
// initialisation.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "equal", kRowEntries<kRow<core::EqualKernel>, kSafe, kPromotionOrder>};
}  // namespace equal
namespace not_equal {
// Has its own kernel instead of inverting `equal` at run time; the two must stay exact opposites,
// NaN included.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "not_equal", kRowEntries<kRow<core::NotEqualKernel>, kSafe, kPromotionOrder>};
}  // namespace not_equal
namespace less {
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "less", kRowEntries<kRow<core::LessKernel>, kSafe, kPromotionOrder>};
}  // namespace less
namespace less_equal {
// Not replaceable by negating `greater`: with a NaN operand both tests are False, so the negation
// would give True.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "less_equal", kRowEntries<kRow<core::LessEqualKernel>, kSafe, kPromotionOrder>};
}  // namespace less_equal
namespace greater {
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "greater", kRowEntries<kRow<core::GreaterKernel>, kSafe, kPromotionOrder>};
}  // namespace greater
namespace greater_equal {
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "greater_equal", kRowEntries<kRow<core::GreaterEqualKernel>, kSafe, kPromotionOrder>};
}  // namespace greater_equal
namespace maximum {
// Operand order matters even here: for f32 and f64 a tie takes the bits of `b`, so maximum(0.0,
// -0.0) is -0.0 and maximum(-0.0, 0.0) is 0.0.
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "maximum", kRowEntries<kRow<core::MaximumKernel>, kSafe, kPromotionOrder>};
}  // namespace maximum
namespace minimum {
constinit const OpDescriptor<2> DISPATCH_TABLE = {
    "minimum", kRowEntries<kRow<core::MinimumKernel>, kSafe, kPromotionOrder>};
}  // namespace minimum

namespace {

// One list serves all eight OpDefs; its names and order must agree with the `(a, b)` signature
// that opens each docstring.
constexpr Param kParams[] = {arg("a"), arg("b")};

// ---- docstrings ----

#define KOL_TEST_RULES                                                                            \
  "Supported dtypes: all integer, floating-point and bool types.\n\n"                              \
  "Integers compare in their own signed or unsigned order; floats follow IEEE 754: a NaN is\n"    \
  "unordered (every ordering test involving it is False), and `-0.0` equals `0.0`; `f16` is\n"    \
  "compared on its bit patterns with the same results. Bool operands compare as False < True.\n\n"
// Separate from the ordering rules because equality also admits complex operands. Each rules
// fragment ends with a blank line, so the next one starts a new paragraph.
#define KOL_EQUALITY_RULES                                                                        \
  "Supported dtypes: all integer, floating-point, complex and bool types.\n\n"                     \
  "Floats follow IEEE 754: a NaN is unequal to everything, itself included, and `-0.0` equals\n"  \
  "`0.0`. Complex values are equal when both their real and their imaginary parts are.\n\n"
#define KOL_EXTREMUM_RULES                                                                        \
  "Supported dtypes: all integer, floating-point and bool types (complex operands are refused).\n" \
  "The result has the promoted dtype; two bool operands give a `u8` result of 0 and 1.\n\n"       \
  "NaN propagates: where either element is a NaN the result is the canonical quiet NaN of the\n"  \
  "dtype. Where the two elements are equal in value (`0.0` and `-0.0`), `f32` and `f64` give the\n" \
  "bits of `b`, `f16` those of `a`.\n\n"
// The examples follow from type limits: i8 ends at 127, so 256 needs i16 and no element can exceed
// it; the largest finite f16 is 65504, so 70000 needs f32.
#define KOL_PROMOTION                                                                              \
  "**Type promotion**: if `a` and `b` have different dtypes, both are cast under the Safe\n"       \
  "casting rules to the first type of the operation's table that admits them (for example\n"      \
  "`u8, i8 -> i16`, `i32, f32 -> f64`, `u64, i64 -> f64`). A Python scalar is weak: it adapts to\n" \
  "the other operand's width, except that an int never goes to a type that cannot hold it, an\n" \
  "integer type out of its range or `f16` where it would round to infinity (`i8_array > 256`\n"   \
  "compares in `i16` and is all False, `f16_array < 70000` compares in `f32`).\n\n"               \
  "**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.\n\n"
// `result` is joined by literal concatenation, so it must be a string literal, not a `const char*`
// variable.
#define KOL_ARGS_AB(result)                                                                        \
  "Args:\n"                                                                                        \
  "    a: First operand: a kol.Array, a NumPy array or scalar, or a Python scalar.\n"              \
  "    b: Second operand, likewise.\n\n"                                                           \
  "Returns:\n"                                                                                     \
  "    A lazy [`kol.Array`][kol.Array] of the broadcast shape and " result ". No computation\n"    \
  "    occurs until the result is read.\n"
// Fits only the ordering tests, since it inserts KOL_TEST_RULES. `sig` must come first and be
// followed by the `--` line: CPython splits the docstring there to obtain `__text_signature__`.
// Pass `example` without `.numpy()`, which is appended here.
#define KOL_TEST_DOC(sig, summary, op, example, output)                                           \
  sig "\n--\n\n" summary "\n\n" KOL_TEST_RULES "Available via the `" op "` operator on arrays.\n\n" \
      KOL_PROMOTION KOL_ARGS_AB("dtype bool")                                                      \
      "\nExamples:\n"                                                                              \
      "    >>> " example ".numpy()\n"                                                              \
      "    " output "\n"

// Written out because KOL_TEST_DOC would insert the ordering rules, which leave out complex types.
constexpr const char* kEqualDoc =
    "equal(a, b)\n--\n\n"
    "Element-wise equality test (`a == b`).\n\n" KOL_EQUALITY_RULES
    "Available via the `==` operator on arrays (which returns an array, never a Python bool).\n\n" KOL_PROMOTION
        KOL_ARGS_AB("dtype bool")
    "\nExamples:\n"
    "    >>> kol.equal(np.array([1.0, np.nan, -0.0]), np.array([1.0, np.nan, 0.0])).numpy()\n"
    "    array([ True, False,  True])\n";

constexpr const char* kNotEqualDoc =
    "not_equal(a, b)\n--\n\n"
    "Element-wise inequality test (`a != b`).\n\n" KOL_EQUALITY_RULES
    "The result is the negation of `equal`: True wherever a NaN is involved. Available via the\n"
    "`!=` operator on arrays.\n\n" KOL_PROMOTION KOL_ARGS_AB("dtype bool")
    "\nExamples:\n"
    "    >>> kol.not_equal(np.array([1, 2]), 2).numpy()\n"
    "    array([ True, False])\n";

constexpr const char* kLessDoc = KOL_TEST_DOC("less(a, b)", "Element-wise less-than test (`a < b`).", "<",
                                              "kol.less(np.array([1, 5]), 3)", "array([ True, False])");
constexpr const char* kLessEqualDoc =
    KOL_TEST_DOC("less_equal(a, b)", "Element-wise less-than-or-equal test (`a <= b`).", "<=",
                 "kol.less_equal(np.array([-0.0, np.nan]), 0.0)", "array([ True, False])");
constexpr const char* kGreaterDoc = KOL_TEST_DOC("greater(a, b)", "Element-wise greater-than test (`a > b`).", ">",
                                                 "kol.greater(np.array([1, 5]), 3)", "array([False,  True])");
// The example shows a weak int changing the compared type: -1 does not fit u8, so a signed type is
// used and both tests hold. Wrapped to 255 in u8, both would be False.
constexpr const char* kGreaterEqualDoc =
    KOL_TEST_DOC("greater_equal(a, b)", "Element-wise greater-than-or-equal test (`a >= b`).", ">=",
                 "kol.greater_equal(np.array([2, 3], dtype=np.uint8), -1)", "array([ True,  True])");

// In the example the last pair is a tie, so the result takes the sign of `b`, giving -0.
constexpr const char* kMaximumDoc =
    "maximum(a, b)\n--\n\n"
    "Element-wise maximum of two arrays.\n\n" KOL_EXTREMUM_RULES KOL_PROMOTION KOL_ARGS_AB("the promoted dtype")
    "\nExamples:\n"
    "    >>> kol.maximum(np.array([1.0, np.nan, 0.0]), np.array([2.0, 1.0, -0.0])).numpy()\n"
    "    array([ 2., nan, -0.])\n";

// The weak 3 fits int8, so the example's result keeps the array's dtype.
constexpr const char* kMinimumDoc =
    "minimum(a, b)\n--\n\n"
    "Element-wise minimum of two arrays.\n\n" KOL_EXTREMUM_RULES KOL_PROMOTION KOL_ARGS_AB("the promoted dtype")
    "\nExamples:\n"
    "    >>> kol.minimum(np.array([1, 5], dtype=np.int8), 3).numpy()\n"
    "    array([1, 3], dtype=int8)\n";

}  // namespace

// The name, docstring and table are matched by hand: another operation's table has the same type
// and would compile here unnoticed.
constinit const OpDef kEqualOp = {{"equal", kParams}, kEqualDoc, common::binary_body<equal::DISPATCH_TABLE>};
constinit const OpDef kNotEqualOp = {
    {"not_equal", kParams}, kNotEqualDoc, common::binary_body<not_equal::DISPATCH_TABLE>};
constinit const OpDef kLessOp = {{"less", kParams}, kLessDoc, common::binary_body<less::DISPATCH_TABLE>};
constinit const OpDef kLessEqualOp = {
    {"less_equal", kParams}, kLessEqualDoc, common::binary_body<less_equal::DISPATCH_TABLE>};
constinit const OpDef kGreaterOp = {{"greater", kParams}, kGreaterDoc, common::binary_body<greater::DISPATCH_TABLE>};
constinit const OpDef kGreaterEqualOp = {
    {"greater_equal", kParams}, kGreaterEqualDoc, common::binary_body<greater_equal::DISPATCH_TABLE>};
// Uses the same `binary_body` as the comparisons; the promoted result dtype, instead of bool,
// comes from the table's row.
constinit const OpDef kMaximumOp = {{"maximum", kParams}, kMaximumDoc, common::binary_body<maximum::DISPATCH_TABLE>};
constinit const OpDef kMinimumOp = {{"minimum", kParams}, kMinimumDoc, common::binary_body<minimum::DISPATCH_TABLE>};

// Has the signature of a type's rich comparison slot. For `3 > x`, where int does not know the
// type of `x`, Python calls the slot reflected, with `x` as `self`, 3 as `other` and Py_LT as
// `op`, so scalars on the left need no separate path.
PyObject* rich_compare(PyObject* self, PyObject* other, int op) noexcept {
  // Indexed by Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
  static constexpr const OpDescriptor<2>* kTables[] = {&less::DISPATCH_TABLE,    &less_equal::DISPATCH_TABLE,
                                                       &equal::DISPATCH_TABLE,   &not_equal::DISPATCH_TABLE,
                                                       &greater::DISPATCH_TABLE, &greater_equal::DISPATCH_TABLE};
  // The work runs inside `barrier` because an exception leaving this noexcept function would call
  // std::terminate.
  return barrier([&]() -> PyObject* {
    // The codes run from Py_LT = 0 to Py_GE = 5 and index the six tables directly, so the range is
    // checked before the lookup; Py_EQ = 2 selects `equal`.
    KOL_ASSERT(op >= Py_LT && op <= Py_GE, "rich comparison code {}", op);
    return common::call_binary(*kTables[op], self, other);
  });
}

}  // namespace kol::py::ops::compare
