// The one road from a `kol.Array` to NumPy memory: `numpy(index=None, *, out=None)`, subscripting,
// `item()`, NumPy's array protocol `__array__`, and the read of `plain(index=None)`. An index selects a box
// (integers remove their dim, slices of step 1 and one ellipsis keep theirs); the box is read
// straight into a fresh NumPy array laid out in the storage's preferred order, or into a checked
// `out`. Reads run detached from the interpreter except tiny reads of direct memory; an `out` that
// overlaps memory the array reads is filled through a temporary.
#pragma once

#include <Python.h>

#include "py/util/args.h"

namespace kol::py::array {

// The read itself. `index`: nullptr for no index, else the index object (None is an index item
// and fails); `out`: nullptr, or an object already checked to be a NumPy array. A new reference
// (`out` itself when given), or nullptr with a Python exception set. May throw C++ exceptions
// (callers run it inside the exception barrier).
PyObject* numpy_read(PyObject* self, PyObject* index, PyObject* out);

// Method and slot bodies; the entry points wrap them in the exception barrier.
PyObject* array_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_item(PyObject* self);
// NumPy's array protocol, `__array__(dtype=None, copy=None)`: what `numpy()` returns, cast by
// NumPy to `dtype` when one is given; `copy=False` is refused with NumPy's ValueError.
PyObject* array_protocol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Their parameter tables (the class's descriptions are made from them).
extern const Signature kNumpySig;
extern const Signature kItemSig;
extern const Signature kArrayProtocolSig;
// mp_subscript: runs inside the barrier itself.
PyObject* array_subscript(PyObject* self, PyObject* index) noexcept;

}  // namespace kol::py::array
