/*
 * Turns a Python argument into an owned array object, and a newly built view into an array that
 * shares the source's dtype object.
 */
#include "py/ops/shape/common.h"

#include <utility>

#include "py/array/array.h"
#include "py/ops/common/operand.h"
#include "py/util/params.h"

namespace kol::py::ops::shape {

PyRef source_array(PyObject* value, const char* name) {
  auto params = resolve_array_params(nullptr);
  if (!params) return PyRef();
  auto operand = common::operand::Operand::from_any_with_params(value, *params, false);
  if (!operand) {
    if (name != nullptr) note_argument_error(name);
    return PyRef();
  }
  PyRef source = PyRef::steal(std::move(*operand).into_py_array());
  // Building the array object can fail by itself, so the name is noted here too.
  if (!source && name != nullptr) note_argument_error(name);
  return source;
}

PyObject* wrap_view(PyObject* source, storage::ArrayStorageAny view) {
  // Fetched first: on failure no array is made.
  PyRef descr = PyRef::steal(py::array::as_array(source)->numpy_dtype());
  if (!descr) return nullptr;
  return py::array::wrap(kol::array::Array(std::move(view)), descr.get());
}

}  // namespace kol::py::ops::shape
