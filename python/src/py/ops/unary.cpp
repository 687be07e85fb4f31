/*
 * Binds the elementwise unary operations to Python, each as a dispatch table, a docstring, a
 * method form and one definition that ties them together. A call reaches the definition's body as
 * argument slots, and the body hands the operand to the table, whose first admitting entry builds
 * the lazy node. The logarithm has its own body because it must first turn a second argument into
 * a factor; the others share a body template instantiated on their table. The sections run from
 * entries to definitions so that each name is declared before it is used.
 */
#include "py/ops/unary.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "kol/ops/unary/unary.h"
#include "kol/util/assert.h"
#include "py/array/array.h"
#include "py/ops/common/entries.h"
#include "py/ops/common/unary.h"
#include "py/util/args.h"
#include "py/util/params.h"

namespace kol::py::ops::unary {

// The extra argument of the logarithm's table: 1 / ln(base), absent for the natural logarithm.
struct LogArgs {
  // Scales ln(x) to the requested base. For base 2 it is 1 / 0.693147 = 1.442695, so x = 8, whose
  // natural logarithm is 2.079442, comes out as 3.
  std::optional<double> factor;
};

// Defined with the other tables, below the bodies.
namespace log {
// `log_body` uses the table before the point where it is defined, hence this declaration. The
// `extern` also gives the later `const` definition external linkage, and the two types have to
// stay identical. From here on the bare name `log` means this nested namespace, so the maths
// function has to be written `std::log`.
extern const common::OpDescriptor<1, LogArgs> DISPATCH_TABLE;
}  // namespace log

namespace {

using common::CastRule;
using common::kKindOrder;
using common::kRowEntries;
using common::OpDescriptor;

// ---- entries ----

namespace core = kol::ops::unary;
using core::kRow;

// The builder that the logarithm's table entries call once an operand has been admitted. It takes
// over the single array by moving it out of `arrays`, which must not be read afterwards, and
// passes the optional factor on to the core.
PyResult<storage::ArrayStorageAny> build_log(std::array<storage::ArrayStorageAny, 1>&& arrays, const LogArgs& args) {
  auto node = core::make_log(std::move(arrays[0]), args.factor);
  // The entries are generated from `LnKernel`, so an operand that gets this far has an element
  // type the core should know. An empty result would mean that the table and `make_log` disagree,
  // which is a programming error and not a bad argument, so it is asserted instead of raised.
  KOL_ASSERT(node.has_value(), "log entry without a node");
  return std::move(*node);
}

// ---- bodies ----

PyObject* log_body(std::span<PyObject* const> slots) {
  // Starts with no factor, which is the natural logarithm; only a given base changes that.
  LogArgs args;
  // An omitted `base` leaves its slot null and an explicit None is mapped to null, so both skip
  // this block and keep the natural logarithm.
  if (PyObject* base = none_as_null(slots[1])) {
    // A base that is not a number fails here with the note naming `base`, before the array in slot
    // 0 is looked at. For base 10 the value becomes the factor 1 / 2.302585 = 0.434294, so 100,
    // with ln 4.605170, gives 2.
    auto value = noted("base", extract_f64(base));
    if (!value) return nullptr;
    // Not validated: bases of 1, 0 or below 0 give the factors IEEE arithmetic gives.
    args.factor = 1.0 / std::log(*value);
  }
  // The same `args` travels through the dispatch to `build_log`, whichever entry admits the array.
  return common::call_unary(log::DISPATCH_TABLE, slots[0], args);
}

using common::kArrayParams;
// The order fixes the slot numbers that `log_body` reads: `array` is slot 0 and `base` is slot 1.
// Reordering these entries means changing the body and `kLogMethodSlots` too.
constexpr Param kLogParams[] = {arg("array"), arg_opt("base", type_hint::kFloatOrIndexOrNone)};
// The method form has no `array` parameter because the array is the object the method is called
// on.
constexpr Param kLogMethodParams[] = {arg_opt("base", type_hint::kFloatOrIndexOrNone)};
// Maps each method parameter to the function slot it fills, one number per entry of
// `kLogMethodParams`. The method's only parameter, `base`, goes to slot 1 and leaves slot 0 for
// the array, so `log_body` reads the same layout for both forms.
constexpr std::uint8_t kLogMethodSlots[] = {1};

// ---- docstrings ----

#define KOL_RETURNS_SAME_SHAPE                                                                   \
  "Returns:\n"                                                                                   \
  "    A lazy [`kol.Array`][kol.Array] view with the same shape as `array`. No computation\n"    \
  "    occurs until the result is read.\n"
// For operations whose output dtype is always that of the input, here `sign` and `square`. The
// shorter text above suits those that may cast the input or change its type, such as `negative` on
// uint8 or `absolute` on a complex array.
#define KOL_RETURNS_SAME_SHAPE_AND_DTYPE                                                         \
  "Returns:\n"                                                                                   \
  "    A lazy [`kol.Array`][kol.Array] view with the same shape and dtype as `array`. No\n"      \
  "    computation occurs until the result is read.\n"
// Ends with a blank line, since the "Returns:" section is pasted directly after it.
#define KOL_ARGS "Args:\n    array: Input array.\n\n"
// Describes what the safe cast rule does with a table that has only float entries. It must change
// together with the `CastRule` of the tables whose docstrings include it.
#define KOL_FLOAT_DTYPES                                                                         \
  "Supported dtypes: `f16`, `f32`, `f64`. Integer and bool inputs are cast first: 8-bit ones\n"  \
  "and bool to `f16`, 16-bit ones to `f32`, wider ones to `f64`.\n\n"
// The counterpart for tables under the exact rule, where an integer array is refused because no
// entry has its dtype.
#define KOL_ROUNDING_DTYPES "Supported dtypes: `f16`, `f32`, `f64` (other dtypes are refused).\n\n"

// The opening signature line followed by `--` is the form from which CPython derives
// `__text_signature__`, so it has to agree with the parameter table, here `kArrayParams`. The
// docstrings below follow the same form.
constexpr const char* kAbsoluteDoc =
    "absolute(array)\n--\n\n"
    "Computes the absolute value of each element.\n\n"
    "Supported dtypes:\n\n"
    "    input                      output\n"
    "    i8, i16, i32, i64          same as input\n"
    "    f16, f32, f64              same as input\n"
    "    Complex<f32>               f32\n"
    "    Complex<f64>               f64\n\n"
    "A complex value gives its modulus, computed with `hypot` (no overflow of the squares). The\n"
    "minimum of a signed integer type wraps to itself: `abs(-128)` on int8 is -128. Unsigned and\n"
    "bool inputs are refused.\n\n" KOL_ARGS KOL_RETURNS_SAME_SHAPE
    "\nExamples:\n"
    "    >>> kol.absolute(np.array([-1.5, 2.0])).numpy()\n"
    "    array([1.5, 2. ])\n"
    "    >>> kol.absolute(np.array([3 + 4j])).numpy()\n"
    "    array([5.])\n";

// The casts listed here follow from the safe rule in the `negative` table and its narrowest-first
// order. A uint8 value 1 is widened to int16 before the negation, which is why the second example
// prints -1 and not 255.
constexpr const char* kNegativeDoc =
    "negative(array)\n--\n\n"
    "Arithmetic negation applied element-wise (`-array`).\n\n"
    "Supported dtypes: `i8`, `i16`, `i32`, `i64`, `f16`, `f32`, `f64`, `Complex<f32>`,\n"
    "`Complex<f64>`.\n\n"
    "Integers use two's-complement negation, so the minimum of a type wraps to itself. The real\n"
    "and imaginary parts of a complex value are negated independently. Also reachable as the\n"
    "unary minus operator. Unlike NumPy, unsigned inputs are first cast to the next larger\n"
    "signed type under the safe rules (u8 to i16, u16 to i32, u32 to i64, u64 to f64), and a bool\n"
    "input is cast to i8 and then negated (False gives 0, True gives -1).\n\n" KOL_ARGS KOL_RETURNS_SAME_SHAPE
    "\nExamples:\n"
    "    >>> kol.negative(np.array([1, -2], dtype=np.int8)).numpy()\n"
    "    array([-1,  2], dtype=int8)\n"
    "    >>> (-kol.asarray(np.array([1, 2], dtype=np.uint8))).numpy()\n"
    "    array([-1, -2], dtype=int16)\n";

// "Never cast" rests on the exact rule in the `sign` table; under the safe rule a bool array would
// be admitted by a wider entry instead of being refused.
constexpr const char* kSignDoc =
    "sign(array)\n--\n\n"
    "Returns the sign of each element.\n\n"
    "Supported dtypes: `int8`, `int16`, `int32`, `int64`, `uint8`, `uint16`, `uint32`, `uint64`,\n"
    "`float16`, `float32`, `float64`.\n\n"
    "Signed integers give -1, 0 or +1; unsigned integers 0 or 1; floats +1.0 or -1.0 by their\n"
    "sign bit, so +0.0 gives +1.0 and -0.0 gives -1.0 (a NaN gives NaN). The input is never\n"
    "cast: the output dtype equals the input dtype. bool and complex inputs are not supported.\n\n" KOL_ARGS
        KOL_RETURNS_SAME_SHAPE_AND_DTYPE
    "\nExamples:\n"
    "    >>> kol.sign(np.array([-3, 0, 5])).numpy()\n"
    "    array([-1,  0,  1])\n"
    "    >>> kol.sign(np.array([0.0, -0.0])).numpy()\n"
    "    array([ 1., -1.])\n";

// With no widening the product is reduced modulo the type's range: the uint8 value 16 gives 256,
// which wraps to 0 as in the second example.
constexpr const char* kSquareDoc =
    "square(array)\n--\n\n"
    "Squares each element (`x * x`).\n\n"
    "Supported dtypes: `i8`, `i16`, `i32`, `i64`, `u8`, `u16`, `u32`, `u64`, `f16`, `f32`,\n"
    "`f64`, `c32`, `c64`.\n\n"
    "The output dtype matches the input dtype; integer squares wrap.\n\n" KOL_ARGS KOL_RETURNS_SAME_SHAPE_AND_DTYPE
    "\nExamples:\n"
    "    >>> kol.square(np.array([3, -4])).numpy()\n"
    "    array([ 9, 16])\n"
    "    >>> kol.square(np.array([16], dtype=np.uint8)).numpy()\n"
    "    array([0], dtype=uint8)\n";

// Works by joining adjacent string literals, so the arguments must be literals and not `const
// char*` constants. `notes` is either empty or ends with a blank line, because the "Args:" section
// follows it at once.
#define KOL_FLOAT_DOC(name, summary, notes, example)                                            \
  name "(array)\n--\n\n" summary "\n\n" KOL_FLOAT_DTYPES notes KOL_ARGS KOL_RETURNS_SAME_SHAPE \
       "\nExamples:\n" example

constexpr const char* kSqrtDoc = KOL_FLOAT_DOC(
    "sqrt", "Computes the square root of each element.", "Negative inputs produce `NaN`.\n\n",
    "    >>> kol.sqrt(np.array([4.0, 2.0])).numpy()\n"
    "    array([2.        , 1.41421356])\n");
constexpr const char* kExpDoc = KOL_FLOAT_DOC(
    "exp", "Computes the natural exponential (`e^x`) of each element.", "",
    "    >>> kol.exp(np.array([0.0, 1.0])).numpy()\n"
    "    array([1.        , 2.71828183])\n");
constexpr const char* kSinDoc = KOL_FLOAT_DOC(
    "sin", "Computes the sine of each element (input in radians).", "",
    "    >>> kol.sin(np.array([0.0, np.pi / 2])).numpy()\n"
    "    array([0., 1.])\n");
constexpr const char* kCosDoc = KOL_FLOAT_DOC(
    "cos", "Computes the cosine of each element (input in radians).", "",
    "    >>> kol.cos(np.array([0.0, np.pi])).numpy()\n"
    "    array([ 1., -1.])\n");
constexpr const char* kTanDoc = KOL_FLOAT_DOC(
    "tan", "Computes the tangent of each element (input in radians).", "",
    "    >>> kol.tan(np.array([0.0])).numpy()\n"
    "    array([0.])\n");
constexpr const char* kAsinDoc = KOL_FLOAT_DOC(
    "asin", "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`.",
    "Inputs outside `[-1, 1]` produce `NaN`.\n\n",
    "    >>> kol.asin(np.array([0.0, 1.0])).numpy()\n"
    "    array([0.        , 1.57079633])\n");
constexpr const char* kAcosDoc = KOL_FLOAT_DOC(
    "acos", "Computes the arccosine of each element; output is in radians in `[0, pi]`.",
    "Inputs outside `[-1, 1]` produce `NaN`.\n\n",
    "    >>> kol.acos(np.array([1.0, -1.0])).numpy()\n"
    "    array([0.        , 3.14159265])\n");
constexpr const char* kAtanDoc = KOL_FLOAT_DOC(
    "atan", "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`.", "",
    "    >>> kol.atan(np.array([0.0, 1.0])).numpy()\n"
    "    array([0.        , 0.78539816])\n");

// Differs from `KOL_FLOAT_DOC` only in the dtype paragraph, as the rounding tables refuse integers
// where the float ones cast them. The same rules hold for its arguments.
#define KOL_ROUNDING_DOC(name, summary, notes, example)                                            \
  name "(array)\n--\n\n" summary "\n\n" KOL_ROUNDING_DTYPES notes KOL_ARGS KOL_RETURNS_SAME_SHAPE \
       "\nExamples:\n" example

constexpr const char* kFloorDoc = KOL_ROUNDING_DOC(
    "floor", "Rounds each element down to the nearest integer (towards -inf).", "",
    "    >>> kol.floor(np.array([1.1, 2.9, -1.1, -2.9], dtype=np.float32)).numpy()\n"
    "    array([ 1.,  2., -2., -3.], dtype=float32)\n");
constexpr const char* kCeilDoc = KOL_ROUNDING_DOC(
    "ceil", "Rounds each element up to the nearest integer (towards +inf).", "",
    "    >>> kol.ceil(np.array([1.1, 2.0, -1.7, -0.1], dtype=np.float32)).numpy()\n"
    "    array([ 2.,  2., -1., -0.], dtype=float32)\n");
// The tie rule is visible in the example: 2.5 gives 3, where rounding half to even would give 2,
// and -0.5 gives -1 instead of -0.
constexpr const char* kRoundDoc = KOL_ROUNDING_DOC(
    "round", "Rounds each element to the nearest integer.",
    "Ties (values exactly halfway between two integers) are broken by rounding away from\n"
    "zero: `round(0.5) = 1.0`, `round(-0.5) = -1.0`. This differs from the round-half-to-even\n"
    "rule of Python's built-in `round()` and of `numpy.round`.\n\n",
    "    >>> kol.round(np.array([1.4, 1.6, 2.5, -0.5], dtype=np.float32)).numpy()\n"
    "    array([ 1.,  2.,  3., -1.], dtype=float32)\n");

// Written out in full because `KOL_FLOAT_DOC` fixes the signature to `(array)`, while this one
// also has `base`. The default shown must match the `arg_opt` entry in `kLogParams`.
constexpr const char* kLogDoc =
    "log(array, base=None)\n--\n\n"
    "Computes the logarithm of each element.\n\n"
    "When `base` is `None` (the default), computes the natural logarithm (`ln x`).\n"
    "When `base` is provided, computes `log_base(x) = ln(x) / ln(base)`.\n\n"
    "Supported dtypes: `f16`, `f32`, `f64`.\n\n"
    "Negative inputs produce `NaN`; zero produces `-inf`.\n\n"
    "Args:\n"
    "    array: Input array.\n"
    "    base: Optional logarithm base. When omitted or `None`, the natural logarithm is computed.\n"
    "        Must be a positive number other than 1.\n\n"
    "Returns:\n"
    "    A lazy [`kol.Array`][kol.Array] view with the same shape as `array`. No computation occurs until\n"
    "    the result is read.\n\n"
    "Examples:\n"
    "    >>> x = np.array([1.0, np.e], dtype=np.float32)\n"
    "    >>> np.allclose(kol.log(x).numpy(), [0.0, 1.0], atol=1e-5)\n"
    "    True\n"
    "    >>> np.allclose(kol.log(np.array([1.0, 2.0, 8.0], dtype=np.float32), base=2).numpy(),\n"
    "    ...             [0.0, 1.0, 3.0], atol=1e-5)\n"
    "    True\n"
    "    >>> np.allclose(kol.log(np.array([1.0, 10.0, 100.0]), base=10).numpy(), [0, 1, 2], atol=1e-10)\n"
    "    True\n"
    "    >>> kol.log(np.array([0.0, -1.0])).numpy()\n"
    "    array([-inf,  nan])\n";

#undef KOL_FLOAT_DOC
#undef KOL_ROUNDING_DOC
#undef KOL_ARGS
#undef KOL_RETURNS_SAME_SHAPE
#undef KOL_RETURNS_SAME_SHAPE_AND_DTYPE
#undef KOL_FLOAT_DTYPES
#undef KOL_ROUNDING_DTYPES

// ---- method forms ----

#define KOL_METHOD(var, name, function, summary)                              \
  constexpr MethodForm var = {{name, {}},                                      \
                              {},                                              \
                              name "($self)\n--\n\n" summary ". See [`kol." function "()`][kol." function "]."};

// The method name and the function name are separate macro arguments because they can differ: the
// method is `abs`, but its docstring links to `kol.absolute`. The empty braces in the macro mean
// no parameters besides self and hence no slot mapping; `$self` marks the bound argument in the
// text signature.
KOL_METHOD(kAbsMethod, "abs", "absolute", "Computes the absolute value of each element (also `abs(a)`)")
KOL_METHOD(kNegativeMethod, "negative", "negative", "Negates each element (also `-a`)")
KOL_METHOD(kSignMethod, "sign", "sign", "Returns the sign of each element")
KOL_METHOD(kSquareMethod, "square", "square", "Squares each element")
KOL_METHOD(kSqrtMethod, "sqrt", "sqrt", "Computes the square root of each element")
KOL_METHOD(kExpMethod, "exp", "exp", "Computes the natural exponential of each element")
KOL_METHOD(kSinMethod, "sin", "sin", "Computes the sine of each element")
KOL_METHOD(kCosMethod, "cos", "cos", "Computes the cosine of each element")
KOL_METHOD(kTanMethod, "tan", "tan", "Computes the tangent of each element")
KOL_METHOD(kAsinMethod, "asin", "asin", "Computes the arcsine of each element")
KOL_METHOD(kAcosMethod, "acos", "acos", "Computes the arccosine of each element")
KOL_METHOD(kAtanMethod, "atan", "atan", "Computes the arctangent of each element")
KOL_METHOD(kFloorMethod, "floor", "floor", "Rounds each element down")
KOL_METHOD(kCeilMethod, "ceil", "ceil", "Rounds each element up")
KOL_METHOD(kRoundMethod, "round", "round", "Rounds each element to the nearest integer, ties away from zero")
#undef KOL_METHOD

constexpr MethodForm kLogMethod = {
    {"log", kLogMethodParams},
    kLogMethodSlots,
    "log($self, base=None)\n--\n\n"
    "Computes the logarithm of each element; defaults to the natural logarithm. See [`kol.log()`][kol.log].",
};

}  // namespace

// ---- tables, first fit in order ----

// Each in kind order (each class from its narrowest type up): no table walks two integer classes
// under the safe rule, and under the exact rule the order between classes decides nothing.
namespace absolute {
// The exact rule admits only dtypes that have an entry of their own, so uint8 and bool are refused
// rather than widened. `constinit` makes the compiler build the table, so it is ready before any
// dynamic initialisation runs and cannot depend on its order.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "absolute", kRowEntries<kRow<core::AbsKernel>, CastRule::Exact, kKindOrder>};
}  // namespace absolute
namespace negative {
// The safe rule combined with first fit picks the narrowest type that holds the input. For uint16
// the walk passes int8 and int16, which cannot hold 65535, and stops at int32. With wider types
// first, the same input would end up as int64.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "negative", kRowEntries<kRow<core::NegKernel>, CastRule::Safe, kKindOrder>};
}  // namespace negative
namespace sign {
// Exact, so that the result keeps the input dtype; unsigned types are served by their own entries.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "sign", kRowEntries<kRow<core::SignKernel>, CastRule::Exact, kKindOrder>};
}  // namespace sign
namespace square {
// Exact as well: a uint8 array is squared as uint8 and is not promoted to make room for the
// product.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "square", kRowEntries<kRow<core::SquareKernel>, CastRule::Exact, kKindOrder>};
}  // namespace square
namespace sqrt {
// Safe, so integers reach a float entry. An int16 array passes f16, which cannot represent all its
// values, and stops at f32, while int32 goes on to f64. The narrowest-first order matters, as f64
// would admit the int16 array too.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "sqrt", kRowEntries<kRow<core::SqrtKernel>, CastRule::Safe, kKindOrder>};
}  // namespace sqrt
namespace exp {
// This table and those of the trigonometric functions below use the same safe rule as `sqrt`, so
// they treat integer and bool inputs alike. Changing the rule for one of them also means moving
// its docstring off `KOL_FLOAT_DOC`.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "exp", kRowEntries<kRow<core::ExpKernel>, CastRule::Safe, kKindOrder>};
}  // namespace exp
namespace sin {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "sin", kRowEntries<kRow<core::SinKernel>, CastRule::Safe, kKindOrder>};
}  // namespace sin
namespace cos {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "cos", kRowEntries<kRow<core::CosKernel>, CastRule::Safe, kKindOrder>};
}  // namespace cos
namespace tan {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "tan", kRowEntries<kRow<core::TanKernel>, CastRule::Safe, kKindOrder>};
}  // namespace tan
namespace asin {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "asin", kRowEntries<kRow<core::AsinKernel>, CastRule::Safe, kKindOrder>};
}  // namespace asin
namespace acos {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "acos", kRowEntries<kRow<core::AcosKernel>, CastRule::Safe, kKindOrder>};
}  // namespace acos
namespace atan {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "atan", kRowEntries<kRow<core::AtanKernel>, CastRule::Safe, kKindOrder>};
}  // namespace atan
namespace floor {
// The three rounding tables are exact: an integer array is refused instead of being turned into a
// float array by an operation that would leave its values unchanged.
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "floor", kRowEntries<kRow<core::FloorKernel>, CastRule::Exact, kKindOrder>};
}  // namespace floor
namespace ceil {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "ceil", kRowEntries<kRow<core::CeilKernel>, CastRule::Exact, kKindOrder>};
}  // namespace ceil
namespace round {
constinit const OpDescriptor<1> DISPATCH_TABLE = {
    "round", kRowEntries<kRow<core::RoundKernel>, CastRule::Exact, kKindOrder>};
}  // namespace round
namespace log {
// Uses `kKernelEntries` because the entries need a custom builder and the extra `LogArgs`, which
// the `kRowEntries` tables do without. `build_log` is a template argument, so it has to be
// declared above this point.
constinit const OpDescriptor<1, LogArgs> DISPATCH_TABLE = {
    "log", common::kKernelEntries<core::LnKernel, 1, CastRule::Safe, kKindOrder, LogArgs, &build_log>};
}  // namespace log

// ---- definitions ----

constinit const MethodOpDef kAbsoluteOp = {
    {"absolute", kArrayParams}, kAbsoluteDoc, common::unary_body<absolute::DISPATCH_TABLE>, &kAbsMethod};
// `unary_body` takes the table itself as a template argument, so each operation gets its own plain
// function. The definitions are `const` yet visible to other sources because the header declares
// them `extern`; a new operation has to be added there and to `kDefinitions`.
constinit const MethodOpDef kNegativeOp = {
    {"negative", kArrayParams}, kNegativeDoc, common::unary_body<negative::DISPATCH_TABLE>, &kNegativeMethod};
constinit const MethodOpDef kSignOp = {
    {"sign", kArrayParams}, kSignDoc, common::unary_body<sign::DISPATCH_TABLE>, &kSignMethod};
constinit const MethodOpDef kSquareOp = {
    {"square", kArrayParams}, kSquareDoc, common::unary_body<square::DISPATCH_TABLE>, &kSquareMethod};
constinit const MethodOpDef kSqrtOp = {
    {"sqrt", kArrayParams}, kSqrtDoc, common::unary_body<sqrt::DISPATCH_TABLE>, &kSqrtMethod};
constinit const MethodOpDef kExpOp = {
    {"exp", kArrayParams}, kExpDoc, common::unary_body<exp::DISPATCH_TABLE>, &kExpMethod};
// The one definition with its own parameter table and body, since `unary_body` has no place for
// `base`.
constinit const MethodOpDef kLogOp = {{"log", kLogParams}, kLogDoc, log_body, &kLogMethod};
constinit const MethodOpDef kSinOp = {
    {"sin", kArrayParams}, kSinDoc, common::unary_body<sin::DISPATCH_TABLE>, &kSinMethod};
constinit const MethodOpDef kCosOp = {
    {"cos", kArrayParams}, kCosDoc, common::unary_body<cos::DISPATCH_TABLE>, &kCosMethod};
constinit const MethodOpDef kTanOp = {
    {"tan", kArrayParams}, kTanDoc, common::unary_body<tan::DISPATCH_TABLE>, &kTanMethod};
constinit const MethodOpDef kAsinOp = {
    {"asin", kArrayParams}, kAsinDoc, common::unary_body<asin::DISPATCH_TABLE>, &kAsinMethod};
constinit const MethodOpDef kAcosOp = {
    {"acos", kArrayParams}, kAcosDoc, common::unary_body<acos::DISPATCH_TABLE>, &kAcosMethod};
constinit const MethodOpDef kAtanOp = {
    {"atan", kArrayParams}, kAtanDoc, common::unary_body<atan::DISPATCH_TABLE>, &kAtanMethod};
constinit const MethodOpDef kFloorOp = {
    {"floor", kArrayParams}, kFloorDoc, common::unary_body<floor::DISPATCH_TABLE>, &kFloorMethod};
constinit const MethodOpDef kCeilOp = {
    {"ceil", kArrayParams}, kCeilDoc, common::unary_body<ceil::DISPATCH_TABLE>, &kCeilMethod};
constinit const MethodOpDef kRoundOp = {
    {"round", kArrayParams}, kRoundDoc, common::unary_body<round::DISPATCH_TABLE>, &kRoundMethod};

}  // namespace kol::py::ops::unary
