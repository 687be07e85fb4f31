// Conversion between the core `Dtype` and NumPy dtype objects (PyArray_Descr), including
// structured (aligned or packed) and sub-array dtypes. Both directions run with the interpreter
// attached, cache nothing, and fail with a Python exception: ValueError for what the core cannot
// represent ("Unsupported dtype: ..." and the other refusals, "numpy dtype itemsize or alignment
// mismatch: {} != {}"), NumPy's own exception when NumPy fails.
//
// Byte order: the core only stores native-order elements. `dtype_from_numpy` maps a dtype of
// non-native byte order (at any level: scalar, struct field, sub-array base) to its native twin,
// so the Dtype describes the data only after it has been converted to native order. Callers that
// wrap NumPy memory must therefore test `has_non_native_byte_order` first and, when it holds,
// convert the array to `native_byte_order(descr)` with NumPy (a copy) before reading its memory.
// A `dtype=` argument needs no such step: it names the element type of a result, which is always
// native.
#pragma once

#include <Python.h>

#include "kol/dtype.h"
#include "py/util/error.h"

namespace kol::py {

// A new reference to the NumPy dtype of `dtype` (native byte order), or nullptr with an exception.
PyObject* dtype_to_numpy(const Dtype& dtype);

// `descr` must be a NumPy dtype object (else TypeError).
PyResult<Dtype> dtype_from_numpy(PyObject* descr);

// True when any scalar inside `descr` (struct fields and sub-array bases included) is stored in
// non-native byte order. `descr` must be a NumPy dtype object and the NumPy API loaded
// (`ensure_numpy`, py/util/numpy.h).
bool has_non_native_byte_order(PyObject* descr);

// A new reference to `descr` with every part in native byte order, or nullptr with an exception.
PyObject* native_byte_order(PyObject* descr);

}  // namespace kol::py
