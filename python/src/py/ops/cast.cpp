/*
 * Gives Python a lazy element cast as both a module function and an array method, with one body
 * serving the two. Each form's arguments land in the same slots, array first and dtype second; the
 * body turns the first into an array object and hands both to the shared cast helper, whose result
 * it returns.
 */
#include "py/ops/cast.h"

#include <utility>

#include "py/array/array.h"
#include "py/ops/common/cast.h"
#include "py/ops/common/operand.h"
#include "py/util/dtype.h"
#include "py/util/numpy.h"
#include "py/util/params.h"

namespace kol::py::ops::cast {

namespace {

// Expects two filled slots; a null return at any step passes the failure on to the caller.
PyObject* cast_body(std::span<PyObject* const> slots) {
  auto params = resolve_array_params(nullptr);
  if (!params) return nullptr;
  auto operand = common::operand::Operand::from_any_with_params(slots[0], *params, false);
  if (!operand) return nullptr;
  // A `kol.Array` passed in is used itself; anything else becomes an intermediate array first, so
  // that a bad `array` reports its own error before `dtype` is looked at.
  PyRef source = PyRef::steal(std::move(*operand).into_py_array());
  if (!source) return nullptr;
  // `source` keeps its own reference until this call has returned, so an intermediate array made
  // above stays alive while the cast is built.
  return common::cast_object(source.get(), slots[1]);
}

constexpr Param kCastParams[] = {arg("array"), arg("dtype")};
constexpr Param kCastMethodParams[] = {arg("dtype")};
// Maps the method's parameters to body slots: in `a.cast("f4")`, "f4" goes to slot 1, leaving slot
// 0 for `a`. Keep this in step with the order of `kCastParams`.
constexpr std::uint8_t kCastMethodSlots[] = {1};

constexpr MethodForm kCastMethod = {
    {"cast", kCastMethodParams},
    kCastMethodSlots,
    "cast($self, dtype)\n--\n\n"
    "Casts each element to a new dtype, lazily. See [`kol.cast()`][kol.cast].",
};

// The signature line followed by `--` and a blank line is the layout CPython reads as a text
// signature.
constexpr const char* kCastDoc =
    "cast(array, dtype)\n"
    "--\n"
    "\n"
    "Casts each element of an array to another dtype.\n"
    "\n"
    "The result is lazy: it has `dtype` and the shape of `array`, and values are converted when\n"
    "they are read. `dtype` is anything numpy.dtype accepts (a dtype object, a string such as\n"
    "\"f4\", or a Python type). Casting to the array's own dtype returns a new Array over the same\n"
    "storage.\n"
    "\n"
    "Supported casts: every integer, float and bool dtype to every dtype; complex64 and complex128\n"
    "to each other and to bool. Casts from a complex type to an integer or float type, and any\n"
    "cast between different struct or sub-array dtypes, are not supported (TypeError).\n"
    "\n"
    "Conversion rules: to bool, zero (and -0.0) gives False and anything else True, NaN included;\n"
    "floats to integers truncate toward zero, saturate at the target's limits and give 0 for NaN;\n"
    "integers narrow by keeping their low bits; every rounding is to nearest, ties to even, and\n"
    "casts to float16 round through float32 first; a real value cast to complex gets an imaginary\n"
    "part of +0.0.";

}  // namespace

constinit const MethodOpDef kCastOp = {{"cast", kCastParams}, kCastDoc, cast_body, &kCastMethod};

}  // namespace kol::py::ops::cast
