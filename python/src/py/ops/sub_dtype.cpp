/*
 * Gives Python a function that takes one named field out of a struct array as a new lazy array.
 * The name is extracted first, then the array goes through the common operand conversion, and the
 * core builder combines its storage with the name. The result is wrapped as an array of its own.
 */
#include "py/ops/sub_dtype.h"

#include "kol/ops/sub_dtype/sub_dtype.h"
#include "py/array/array.h"
#include "py/ops/common/operand.h"
#include "py/util/params.h"

namespace kol::py::ops::sub_dtype {
namespace {

// Does not itself test that the dtype is a struct or that the field exists; the core builder
// decides both, and its refusal ends the call through into_py_result.
PyObject* dtype_sub_field_body(std::span<PyObject* const> slots) {
  // The name is checked before `array` is looked at.
  auto name = noted("sub_field", extract_str(slots[1]));
  if (!name) return nullptr;
  // The function has no array parameters of its own to offer, hence the null argument.
  auto params = resolve_array_params(nullptr);
  if (!params) return nullptr;
  auto op = common::operand::Operand::from_any_with_params(slots[0], *params, false);
  if (!op) return nullptr;
  // Consumes the operand; from here on only `source` may be used.
  auto source = std::move(*op).into_array();
  if (!source) return nullptr;
  auto field = into_py_result(kol::ops::sub_dtype::dtype_sub_field(source->storage(), *name));
  if (!field) return nullptr;
  // Wrapped without reference to the source object, unlike the shape functions: the result has the
  // field's dtype, so the input's dtype object would not describe it.
  return py::array::wrap(kol::array::Array(std::move(*field)));
}

constexpr Param kParams[] = {arg("array"), arg("sub_field", type_hint::kStr)};

constexpr const char* kDoc =
    "dtype_sub_field(array, sub_field)\n"
    "--\n"
    "\n"
    "Extracts one named field from a struct dtype array.\n"
    "\n"
    "`array` must have a struct dtype (for example a NumPy structured array). The output has the\n"
    "dtype of field `sub_field` and the shape of `array`; the field's bytes are sliced out of each\n"
    "element on demand, in place where `array` wraps NumPy memory. A field that is itself a struct\n"
    "can be taken apart again.\n"
    "\n"
    "The result is a lazy view; no computation occurs until the array is read.\n"
    "\n"
    "Args:\n"
    "    array: Input array with a struct dtype.\n"
    "    sub_field: The field's name (a str, matched exactly).\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: if the dtype of `array` is not a struct dtype (or has a sub-array shape),\n"
    "        or has no field named `sub_field`.\n"
    "    TypeError: if `sub_field` is not a str.\n"
    "\n"
    "Returns:\n"
    "    A lazy `kol.Array` view of the field with the same shape as `array`.\n"
    "\n"
    "Examples:\n"
    "    >>> dt = np.dtype([(\"x\", np.int32), (\"y\", np.int32)])\n"
    "    >>> a = kol.asarray(np.array([(1, 10), (2, 20), (3, 30)], dtype=dt))\n"
    "    >>> kol.dtype_sub_field(a, \"x\").numpy()\n"
    "    array([1, 2, 3], dtype=int32)\n"
    "    >>> kol.dtype_sub_field(a, \"y\").numpy()\n"
    "    array([10, 20, 30], dtype=int32)\n"
    "    >>> b = kol.asarray(np.array([[(1, 2), (3, 4)], [(5, 6), (7, 8)]], dtype=dt))\n"
    "    >>> kol.dtype_sub_field(b, \"x\").shape\n"
    "    (2, 2)";

}  // namespace

constinit const OpDef kDtypeSubFieldOp = {{"dtype_sub_field", kParams}, kDoc, dtype_sub_field_body};

}  // namespace kol::py::ops::sub_dtype
