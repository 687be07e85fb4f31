// Sequence arguments: a Python sequence other than str (list, tuple, range, ...) converted element
// by element. A str is refused with TypeError "Can't extract `str` to `Vec`", a non-sequence with
// TypeError "'{type}' object cannot be converted to 'Sequence'"; an element that fails raises its
// conversion's own exception.
//
// A sequence is read by its length: `len()` first, whose failure is raised as it is, then its
// items through the iteration protocol (a subclass may override it), at most that many. So a
// `__getitem__` that never raises IndexError ends at the length, and a failing `__len__` is not
// traded for an endless read. Reading is also bounded: an argument that holds at most `limit`
// items takes at most `limit` + 1 of them before the caller refuses it. `length` is the length
// `len()` reported, or the items taken when the iteration ended before it.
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

// The items of the sequence `o`, as described above. `convert(PyObject*)` returns PyResult<T>.
template <class T, class F>
PyResult<BoundedItems<T>> take_items(PyObject* o, F&& convert, std::size_t limit) {
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) return py_error();
  const auto reported = static_cast<std::size_t>(n);
  const std::size_t wanted = reported <= limit ? reported : limit + 1;
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) return py_error();
  BoundedItems<T> out;
  while (out.items.size() < wanted) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) return py_error();
      break;
    }
    auto v = convert(item.get());
    if (!v) return py_error();
    out.items.push_back(std::move(*v));
  }
  out.length = out.items.size() < wanted ? out.items.size() : reported;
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
