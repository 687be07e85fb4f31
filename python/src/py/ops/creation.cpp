/*
 * Turns array-likes into `kol.Array` objects, either as a view or as freshly compressed data. Both
 * paths resolve `params` first and then get a source object from `source_object`; `asarray_body`
 * hands that object back, cast if asked, while `compact_body` reads it and encodes a new storage.
 * `array_plain` reads an array into NumPy memory and passes the buffer on to `asarray_body`. The
 * compaction runs in a detached scope, so its errors leave that scope as values and become Python
 * exceptions afterwards.
 */
#include "py/ops/creation.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "kol/array/array.h"
#include "py/array/array.h"
#include "py/array/numpy_export.h"
#include "py/ops/common/cast.h"
#include "py/ops/common/operand.h"
#include "py/util/args.h"
#include "py/util/dtype.h"
#include "py/util/error.h"
#include "py/util/gil.h"
#include "py/util/numpy.h"
#include "py/util/params.h"
#include "py/util/pyref.h"

namespace kol::py::ops::creation {
namespace {

using ops::common::operand::Operand;

// The source object of a call: the `kol.Array` passed in, or a new one over the materialised
// operand (a Plain storage over NumPy memory, or a constant for a scalar).
PyRef source_object(PyObject* value, const storage::ArrayParams& params) {
  // On failure the exception is already set; the empty `PyRef` only tells the callers to return
  // nullptr.
  auto op = Operand::from_any_with_params(value, params, false);
  if (!op) return PyRef();
  return PyRef::steal(std::move(*op).into_py_array());
}

// `dtype` is null when no cast is wanted, `compact_slots` having turned None into null. The
// resolved params serve twice: for a source created here and for the compaction itself.
PyObject* compact_body(PyObject* array, PyObject* dtype, PyObject* params) {
  auto resolved = resolve_array_params(params);
  if (!resolved) return nullptr;
  PyRef source = source_object(array, *resolved);
  if (!source) return nullptr;
  if (dtype != nullptr) {
    // The cast comes first so that the encoder sees elements of the final type. `source` then has
    // to stay alive to the end, because `src` below is a borrowed pointer into it.
    source = PyRef::steal(common::cast_object(source.get(), dtype));
    if (!source) return nullptr;
  }

  // Detached from here to the end of the compaction: only core work, errors collected as values.
  // The read context goes back to the source's cache (the guard drops) before re-attaching.
  const py::array::Array* src = py::array::as_array(source.get());
  // An optional, because the result is built inside the detached scope but must outlive it:
  // `into_py_result` may set a Python exception, which needs the interpreter attached.
  std::optional<Result<kol::array::Array>> compacted;
  {
    // Declared before `guard` and so destroyed after it; with the two swapped, the read context
    // would go back only after re-attaching.
    DetachGuard detach;
    Result<py::array::ContextGuard> guard = src->read_ctx();
    if (!guard) {
      compacted.emplace(std::unexpected(std::move(guard.error())));
    } else {
      compacted.emplace(src->storage.compact_with(*resolved, guard->ctx()));
    }
  }
  auto result = into_py_result(std::move(*compacted));
  if (!result) return nullptr;
  return py::array::wrap(std::move(*result));
}

PyObject* asarray_body(PyObject* value, PyObject* dtype, PyObject* params) {
  auto resolved = resolve_array_params(params);
  if (!resolved) return nullptr;
  PyRef source = source_object(value, *resolved);
  // An empty source releases as nullptr, so one test covers both the failure and the call without
  // a cast.
  if (!source || dtype == nullptr) return source.release();
  return common::cast_object(source.get(), dtype);
}

constexpr Param kCreationParams[] = {arg("array"), kwarg_opt("dtype"), kwarg_opt("params", type_hint::kParams)};
constexpr Param kAsarrayParams[] = {arg("value"), kwarg_opt("dtype"), kwarg_opt("params", type_hint::kParams)};
constexpr Param kCompactMethodParams[] = {kwarg_opt("params", type_hint::kParams)};
// The method's only parameter fills function slot 2 and slot 1 (`dtype`) stays null, so
// `a.compact(params=p)` runs `compact_body(a, nullptr, p)`.
constexpr std::uint8_t kCompactMethodSlots[] = {2};
constexpr Param kPlainParams[] = {arg_opt("index")};

PyObject* compact_slots(std::span<PyObject* const> slots) {
  return compact_body(slots[0], none_as_null(slots[1]), slots[2]);
}
PyObject* asarray_slots(std::span<PyObject* const> slots) {
  return asarray_body(slots[0], none_as_null(slots[1]), slots[2]);
}

constexpr const char* kCompactDoc =
    "compact(array, *, dtype=None, params=None)\n"
    "--\n"
    "\n"
    "Compresses an array-like into a new in-memory block-compressed Array.\n"
    "\n"
    "`array` is a kol.Array (a compressed array or a lazy chain, which is evaluated here), a NumPy\n"
    "array, a Python or NumPy scalar, or anything numpy.asarray accepts. The data is always read\n"
    "and re-encoded, block by block, with the interpreter released. `dtype` (anything numpy.dtype\n"
    "accepts; None for none) casts the data before it is compressed. `params` (a dict or None)\n"
    "sets the block layout and codec: block_shape, block_shape_fixed_dims, block_size, read_size,\n"
    "codec, compression_level and filters. Unset fields are inherited from the source's spec;\n"
    "giving any of codec, compression_level or filters resets the others to their defaults\n"
    "(level 3, byte shuffle).\n"
    "\n"
    "Returns a new kol.Array over a Compact storage.";

constexpr const char* kAsarrayDoc =
    "asarray(value, *, dtype=None, params=None)\n"
    "--\n"
    "\n"
    "Views an array-like as a kol.Array without compressing it.\n"
    "\n"
    "A kol.Array is returned itself (unless `dtype` is given); a NumPy array is wrapped without\n"
    "copying, so later writes into it show through; a Python or NumPy scalar becomes a 0-dim array\n"
    "holding one value; anything else is converted by numpy.asarray first. NumPy arrays with more\n"
    "than 8 dims or negative strides are refused; arrays in non-native byte order are converted\n"
    "(copied) to native order. `dtype` (anything numpy.dtype accepts; None for none) gives a new\n"
    "Array of that dtype. `params` (a dict or None) shape the spec of the storage created here,\n"
    "which a later compaction or write inherits.";

constexpr ops::MethodForm kCompactMethod = {
    {"compact", kCompactMethodParams},
    kCompactMethodSlots,
    "compact($self, *, params=None)\n--\n\n"
    "Evaluates the array into a new in-memory compressed Array. See [`kol.compact()`][kol.compact].",
};

}  // namespace

constinit const Signature kPlainSig{"plain", kPlainParams};

// Matches its own arguments against `kPlainSig` instead of going through an `OpDef`. An omitted
// index leaves the slot null and None is mapped to null, so both read the whole array.
PyObject* array_plain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1] = {};
  if (!parse_args(kPlainSig, args, nargs, kwnames, slots)) return nullptr;
  PyRef data = PyRef::steal(array::numpy_read(self, none_as_null(slots[0]), nullptr));
  if (!data) return nullptr;
  // As `asarray` with no dtype and no params: the fresh NumPy buffer is shared, not copied.
  return asarray_body(data.get(), nullptr, nullptr);
}

constinit const ops::MethodOpDef kCompactOp = {{"compact", kCreationParams}, kCompactDoc, compact_slots, &kCompactMethod};
constinit const ops::OpDef kAsarrayOp = {{"asarray", kAsarrayParams}, kAsarrayDoc, asarray_slots};

}  // namespace kol::py::ops::creation
