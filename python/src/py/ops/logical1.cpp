/*
 * Defines three element tests over float arrays, each usable as a module function and as a method.
 * A core kernel's row supplies the accepted types, `unary_body` makes the body from the resulting
 * table, and a `MethodOpDef` binds that body to both forms. Function and method therefore run the
 * same code and differ only in argument matching: the array arrives as an argument in one and as
 * self in the other.
 */
#include "py/ops/logical1.h"

#include "kol/ops/logical1/logical1.h"
#include "py/ops/common/entries.h"
#include "py/ops/common/unary.h"

namespace kol::py::ops::logical1 {
namespace {

using common::CastRule;
using common::kArrayParams;
using common::kKindOrder;
using common::kRowEntries;
using kol::ops::logical1::kRow;
namespace core = kol::ops::logical1;

// Both lists are empty because the method takes nothing after self: `method_impl` puts self into
// slot 0 and its mapping loop does not run. CPython drops the `$self` of the docstring from the
// signature of a bound method.
constexpr MethodForm kIsNanMethod = {
    {"is_nan", {}}, {}, "is_nan($self)\n--\n\nTests whether each element is NaN. See [`kol.is_nan()`][kol.is_nan]."};
constexpr MethodForm kIsFiniteMethod = {
    {"is_finite", {}}, {}, "is_finite($self)\n--\n\nTests whether each element is finite."
                           " See [`kol.is_finite()`][kol.is_finite]."};
constexpr MethodForm kIsInfiniteMethod = {
    {"is_infinite", {}}, {}, "is_infinite($self)\n--\n\nTests whether each element is infinite."
                             " See [`kol.is_infinite()`][kol.is_infinite]."};

// The three tests fit together: an element is finite exactly when it is neither NaN nor infinite.
// For `[nan, 1, inf]`, `is_nan` gives true, false, false, `is_finite` false, true, false and
// `is_infinite` false, false, true.
constexpr const char* kIsNanDoc =
    "is_nan(array)\n"
    "--\n"
    "\n"
    "Tests whether each element is `NaN` (not a number).\n"
    "\n"
    "Supported dtypes: `f16`, `f32`, `f64`.\n"
    "\n"
    "Args:\n"
    "    array: Input array.\n"
    "\n"
    "Returns:\n"
    "    A lazy `kol.Array` of dtype `bool` with the same shape as `array`, `True` where the\n"
    "    element is `NaN` (quiet or signalling, of either sign, with any payload).\n"
    "\n"
    "Examples:\n"
    "    >>> a = kol.asarray(np.array([np.nan, 1.0, np.inf, -1.0], dtype=np.float32))\n"
    "    >>> kol.is_nan(a).numpy()\n"
    "    array([ True, False, False, False])";

constexpr const char* kIsFiniteDoc =
    "is_finite(array)\n"
    "--\n"
    "\n"
    "Tests whether each element is finite (not `+/-inf` and not `NaN`).\n"
    "\n"
    "Supported dtypes: `f16`, `f32`, `f64`.\n"
    "\n"
    "Args:\n"
    "    array: Input array.\n"
    "\n"
    "Returns:\n"
    "    A lazy `kol.Array` of dtype `bool` with the same shape as `array`, `True` where the\n"
    "    element is neither infinite nor `NaN` (zeros and subnormals are finite).\n"
    "\n"
    "Examples:\n"
    "    >>> a = kol.asarray(np.array([1.0, np.nan, np.inf, -np.inf], dtype=np.float32))\n"
    "    >>> kol.is_finite(a).numpy()\n"
    "    array([ True, False, False, False])";

constexpr const char* kIsInfiniteDoc =
    "is_infinite(array)\n"
    "--\n"
    "\n"
    "Tests whether each element is infinite (`+inf` or `-inf`).\n"
    "\n"
    "Supported dtypes: `f16`, `f32`, `f64`.\n"
    "\n"
    "Args:\n"
    "    array: Input array.\n"
    "\n"
    "Returns:\n"
    "    A lazy `kol.Array` of dtype `bool` with the same shape as `array`, `True` where the\n"
    "    element is `+inf` or `-inf`.\n"
    "\n"
    "Examples:\n"
    "    >>> a = kol.asarray(np.array([np.inf, -np.inf, np.nan, 1.0], dtype=np.float32))\n"
    "    >>> kol.is_infinite(a).numpy()\n"
    "    array([ True,  True, False, False])";

}  // namespace

// A test's table: the float types its kernel takes, each exactly.
namespace is_nan {
// With exact matching an i32 array finds no entry and is refused, not converted to a float type
// first.
constinit const common::OpDescriptor<1> DISPATCH_TABLE = {
    "is_nan", kRowEntries<kRow<core::IsNanKernel>, CastRule::Exact, kKindOrder>};
}  // namespace is_nan
namespace is_finite {
constinit const common::OpDescriptor<1> DISPATCH_TABLE = {
    "is_finite", kRowEntries<kRow<core::IsFiniteKernel>, CastRule::Exact, kKindOrder>};
}  // namespace is_finite
namespace is_infinite {
constinit const common::OpDescriptor<1> DISPATCH_TABLE = {
    "is_infinite", kRowEntries<kRow<core::IsInfiniteKernel>, CastRule::Exact, kKindOrder>};
}  // namespace is_infinite

// `method_impl` sizes the span for the body by `kArrayParams`, the function's list, and not by the
// method's empty one; this is how self reaches the body.
constinit const MethodOpDef kIsNanOp = {
    {"is_nan", kArrayParams}, kIsNanDoc, common::unary_body<is_nan::DISPATCH_TABLE>, &kIsNanMethod};
constinit const MethodOpDef kIsFiniteOp = {
    {"is_finite", kArrayParams}, kIsFiniteDoc, common::unary_body<is_finite::DISPATCH_TABLE>, &kIsFiniteMethod};
constinit const MethodOpDef kIsInfiniteOp = {
    {"is_infinite", kArrayParams}, kIsInfiniteDoc, common::unary_body<is_infinite::DISPATCH_TABLE>, &kIsInfiniteMethod};

}  // namespace kol::py::ops::logical1
