// Sequence arguments: a Python sequence other than str (list, tuple, range, ...) converted element
// by element. A str is refused with TypeError "Can't extract `str` to `Vec`", a non-sequence with
// TypeError "'{type}' object cannot be converted to 'Sequence'"; an element that fails raises its
// conversion's own exception.
//
// Reading is bounded: an argument that holds at most `limit` items takes at most `limit` + 1 of
// them, so a sequence whose length or iteration never ends costs no more than that before the
// caller refuses it. `length` is the number of items when they are at most `limit`; beyond it, the
// length `len()` reports when that is larger than the items taken, else the items taken.
#pragma once

#include <Python.h>

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "py/util/error.h"
#include "py/util/pyref.h"

namespace kol::py {

template <class T>
struct BoundedItems {
  std::vector<T> items;    // the first min(length, limit + 1) items, converted
  std::size_t length = 0;  // above `limit` when the sequence holds more than `limit` items
};

// No bound: every item is read.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The iteration of `o` (any iterable), as described above. `convert(PyObject*)` returns PyResult<T>.
template <class T, class F>
PyResult<BoundedItems<T>> take_items(PyObject* o, F&& convert, std::size_t limit) {
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) return py_error();
  BoundedItems<T> out;
  while (out.items.size() <= limit) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) return py_error();
      break;
    }
    auto v = convert(item.get());
    if (!v) return py_error();
    out.items.push_back(std::move(*v));
  }
  out.length = out.items.size();
  if (out.length > limit) {
    // Only for the message: a len() that fails or says less than what was read is not believed.
    const Py_ssize_t n = PyObject_Length(o);
    if (n < 0) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return py_error();
      PyErr_Clear();
    } else if (static_cast<std::size_t>(n) > out.length) {
      out.length = static_cast<std::size_t>(n);
    }
  }
  return out;
}

// A sequence argument: str and non-sequences refused as described above, then `take_items`.
template <class T, class F>
PyResult<BoundedItems<T>> extract_vec(PyObject* o, F&& convert, std::size_t limit) {
  if (PyUnicode_Check(o)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) {
    return raise_fmt(PyExc_TypeError, "'{}' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name);
  }
  return take_items<T>(o, std::forward<F>(convert), limit);
}

// The items themselves, each a new reference, all of them.
inline PyResult<std::vector<PyRef>> extract_objects(PyObject* o) {
  auto r = extract_vec<PyRef>(o, [](PyObject* item) -> PyResult<PyRef> { return PyRef::borrow(item); }, kUnbounded);
  if (!r) return py_error();
  return std::move(r->items);
}

}  // namespace kol::py
