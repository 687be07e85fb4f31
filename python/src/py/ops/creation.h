// The module functions that make arrays from anything array-like: `compact(array, *, dtype=None,
// params=None)` compresses its input (NumPy data, a scalar, a lazy chain or a compressed array,
// always re-encoded) into a new in-memory block-compressed array, with the interpreter released
// while it reads and encodes; `asarray(value, *, dtype=None, params=None)` compresses nothing and
// returns a view of its input (a `kol.Array` itself, NumPy memory without a copy, a scalar as a
// 0-dim constant). `params` (None or a dict) shape the spec of what the call creates; unset fields
// of a compaction are inherited from the source. `dtype` is anything `numpy.dtype` accepts; None is
// the same as omitting it.
#pragma once

#include <Python.h>

#include "py/ops/op_def.h"

namespace kol::py::ops::creation {

// The method `Array.plain(index=None)`: the array (or the region `index` selects) read once into
// NumPy memory, returned as `asarray` returns that memory. Its parameter table beside it.
PyObject* array_plain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const Signature kPlainSig;

// The definitions of `compact` (with its method `Array.compact`) and `asarray`.
extern const ops::MethodOpDef kCompactOp;
extern const ops::OpDef kAsarrayOp;

inline constexpr const ops::OpDef* kDefinitions[] = {&kCompactOp, &kAsarrayOp};

}  // namespace kol::py::ops::creation
