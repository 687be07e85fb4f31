// Casting from Python: `cast(array, dtype)` and `Array.cast(dtype)`, and `cast_impl`, the one place
// where the binding layer asks for a cast node (also for the `dtype` of compact and asarray and for
// operand casts of the dispatch driver).
#pragma once

#include <Python.h>

#include "kol/dtype.h"
#include "kol/storage/any.h"
#include "py/ops/op_def.h"
#include "py/util/error.h"
#include "py/util/pyref.h"

namespace kol::py::ops::cast {

// `array` under `dtype`: the same handle when the dtypes are equal (any dtype, structs included),
// else a new handle over the lazy cast node of the pair; TypeError "Unsupported cast from {} to {}"
// (source, then target, in their display forms) for a pair without a node or a non-plain dtype.
// The input reference is consumed either way.
PyResult<storage::ArrayStorageAny> cast_impl(storage::ArrayStorageAny array, const Dtype& dtype);

// A `dtype` argument: the NumPy dtype object made by NumPy's dtype constructor (its errors raised
// unchanged), in native byte order (a result always holds native values, and the object cached
// with it must say so), and its core dtype.
struct TargetDtype {
  PyRef descr;
  Dtype dtype;
};
PyResult<TargetDtype> target_dtype(PyObject* obj);

// A new `kol.Array` over `source` (a `kol.Array` object) cast to `dtype`, with the NumPy dtype
// object in its cache. nullptr with an exception set on failure.
PyObject* cast_object(PyObject* source, PyObject* dtype);

extern const OpDef kCastOp;

}  // namespace kol::py::ops::cast
