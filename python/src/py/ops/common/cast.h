// The one place where the binding layer asks for a cast node: `cast` and `Array.cast`, the `dtype`
// of compact and asarray, and the operand casts of the dispatch driver all come here.
#pragma once

#include <Python.h>

#include "kol/dtype.h"
#include "kol/storage/any.h"
#include "py/util/error.h"
#include "py/util/pyref.h"

namespace kol::py::ops::common {

// `array` under `dtype`: the same handle when the dtypes are equal (any dtype, structs included),
// else a new handle over the lazy cast node of the pair; TypeError "Unsupported cast from {} to {}"
// (source, then target, in their display forms) for a pair without a node or a non-plain dtype.
// The input reference is consumed either way.
PyResult<storage::ArrayStorageAny> cast_impl(storage::ArrayStorageAny array, const Dtype& dtype);

// A new `kol.Array` over `source` (a `kol.Array` object) cast to `dtype` (the argument of that
// name; None is refused with TypeError "dtype must be a dtype-like object, not None"), with the
// NumPy dtype object in its cache. nullptr with an exception set on failure; a `dtype` that does
// not convert carries the note naming the argument (py/util/args.h), a refused pair does not.
PyObject* cast_object(PyObject* source, PyObject* dtype);

}  // namespace kol::py::ops::common
