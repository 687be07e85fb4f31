// What the Python shape functions share: the input as a `kol.Array` object, the conversion of dim
// and shape arguments with the note that names them, and the wrapping of a new view that carries
// the input's NumPy dtype object.
#pragma once

#include <Python.h>

#include "kol/storage/any.h"
#include "py/util/args.h"
#include "py/util/item_or_tuple.h"
#include "py/util/pyref.h"

namespace kol::py::ops::shape {

// The `array` argument as a `kol.Array` object: the one passed in, or a new one made from the
// value with default parameters. Null with the exception set on failure, noted as `name` unless
// that is null (items of a sequence argument keep their exception as it is).
PyRef source_array(PyObject* value, const char* name = "array");

// A new `kol.Array` over `view` whose cache starts with the source's NumPy dtype object (built
// and cached on the source first when missing).
PyObject* wrap_view(PyObject* source, storage::ArrayStorageAny view);

// An int or a tuple of ints, noted with the argument's name on failure.
template <ItemOrTupleValue T>
PyResult<ItemOrTuple<T>> extract_argument(PyObject* value, const char* name) {
  return noted(name, ItemOrTuple<T>::extract(value));
}

// One int of type T, noted with the argument's name on failure.
template <class T>
PyResult<T> extract_int_argument(PyObject* value, const char* name) {
  return noted(name, extract_int<T>(value));
}

}  // namespace kol::py::ops::shape
