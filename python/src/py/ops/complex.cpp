/*
 * Builds the two one-operand operations that split a complex array into its parts. For each part a
 * dispatch table is generated from the core kernel's row, `unary_body` turns that table into a
 * body, and an `OpDef` joins the body with a name, a parameter list and a docstring. The tables
 * are passed to `unary_body` as template arguments by reference, so they have to be objects with
 * static storage.
 */
#include "py/ops/complex.h"

#include "kol/ops/complex/complex.h"
#include "py/ops/common/entries.h"
#include "py/ops/common/unary.h"

namespace kol::py::ops::complex {
namespace {

using common::CastRule;
using common::kArrayParams;
using common::kKindOrder;
using common::kRowEntries;
using kol::ops::complex::kRow;
namespace core = kol::ops::complex;

// CPython takes the text before the `--` line as the text signature, and only when it starts with
// the function's name, so this line has to follow the name in `kRealOp`.
constexpr const char* kRealDoc =
    "real(array)\n"
    "--\n"
    "\n"
    "Extracts the real part of each complex element.\n"
    "\n"
    "Supported dtypes: `Complex<f32>` and `Complex<f64>`; the output has the corresponding real\n"
    "component type, `f32` for `Complex<f32>` and `f64` for `Complex<f64>`. The parts are copied\n"
    "bit for bit (NaN payloads and -0.0 are kept). Other dtypes are refused.\n"
    "\n"
    "The result is a lazy view; no computation occurs until the array is read.\n"
    "\n"
    "Args:\n"
    "    array: Input array.\n"
    "\n"
    "Returns:\n"
    "    A lazy `kol.Array` view with the same shape as `array` holding the real components.\n"
    "\n"
    "Examples:\n"
    "    >>> a = kol.asarray(np.array([1 + 2j, 3 - 4j, -5 + 6j], dtype=np.complex64))\n"
    "    >>> kol.real(a).numpy()\n"
    "    array([ 1.,  3., -5.], dtype=float32)";

constexpr const char* kImagDoc =
    "imag(array)\n"
    "--\n"
    "\n"
    "Extracts the imaginary part of each complex element.\n"
    "\n"
    "Supported dtypes: `Complex<f32>` and `Complex<f64>`; the output has the corresponding real\n"
    "component type, `f32` for `Complex<f32>` and `f64` for `Complex<f64>`. The parts are copied\n"
    "bit for bit (NaN payloads and -0.0 are kept). Other dtypes are refused.\n"
    "\n"
    "The result is a lazy view; no computation occurs until the array is read.\n"
    "\n"
    "Args:\n"
    "    array: Input array.\n"
    "\n"
    "Returns:\n"
    "    A lazy `kol.Array` view with the same shape as `array` holding the imaginary components.\n"
    "\n"
    "Examples:\n"
    "    >>> a = kol.asarray(np.array([1 + 2j, 3 - 4j, -5 + 6j], dtype=np.complex64))\n"
    "    >>> kol.imag(a).numpy()\n"
    "    array([ 2., -4.,  6.], dtype=float32)";

}  // namespace

// A component's table: the complex types its kernel takes, each exactly.
namespace real {
// `CastRule::Exact` keeps casts out of the lookup: an f32 array is not promoted to a complex type
// to find a match.
constinit const common::OpDescriptor<1> DISPATCH_TABLE = {
    "real", kRowEntries<kRow<core::RealKernel>, CastRule::Exact, kKindOrder>};
}  // namespace real
namespace imag {
constinit const common::OpDescriptor<1> DISPATCH_TABLE = {
    "imag", kRowEntries<kRow<core::ImaginaryKernel>, CastRule::Exact, kKindOrder>};
}  // namespace imag

// A plain `OpDef` leaves `method` null, so no `real()` method comes from it. The body takes the
// array alone, which is the form `property_getter` needs.
constinit const OpDef kRealOp = {{"real", kArrayParams}, kRealDoc, common::unary_body<real::DISPATCH_TABLE>};
constinit const OpDef kImagOp = {{"imag", kArrayParams}, kImagDoc, common::unary_body<imag::DISPATCH_TABLE>};

}  // namespace kol::py::ops::complex
