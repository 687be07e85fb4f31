// Sequence arguments: a Python sequence other than str (list, tuple, range, ...) converted element
// by element. A str is refused with TypeError "Can't extract `str` to `Vec`", a non-sequence with
// TypeError "'{type}' object cannot be converted to 'Sequence'"; an element that fails raises its
// conversion's own exception.
#pragma once

#include <Python.h>

#include <vector>

#include "py/pyref.h"
#include "py/util/error.h"

namespace kol::py {

// `convert(PyObject*)` returns PyResult<T>.
template <class T, class F>
PyResult<std::vector<T>> extract_vec(PyObject* o, F&& convert) {
  if (PyUnicode_Check(o)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) {
    return raise_fmt(PyExc_TypeError, "'{}' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name);
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) return py_error();
  std::vector<T> out;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    auto v = convert(item.get());
    if (!v) return py_error();
    out.push_back(std::move(*v));
  }
  if (PyErr_Occurred()) return py_error();
  return out;
}

// The items themselves, each a new reference.
inline PyResult<std::vector<PyRef>> extract_objects(PyObject* o) {
  return extract_vec<PyRef>(o, [](PyObject* item) -> PyResult<PyRef> { return PyRef::borrow(item); });
}

}  // namespace kol::py
