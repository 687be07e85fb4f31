// What the shape functions share on the Python side: the `array` argument as a `kol.Array` object
// (the one passed in, or one made from the value as `asarray` would make it), a result object
// over a new view that carries the source's NumPy dtype object, and argument extraction that
// notes the argument's name on failure.
#pragma once

#include <Python.h>

#include "kol/storage/any.h"
#include "py/pyref.h"
#include "py/util/args.h"
#include "py/util/item_or_tuple.h"

namespace kol::py::ops::common {

// A new reference to `value` as a `kol.Array`: itself, or a new object with an empty cache made
// with default parameters. Empty with the exception set, noted "while processing '{name}'" unless
// `name` is null.
PyRef source_array(PyObject* value, const char* name = "array");

// A new `kol.Array` over `view` whose cache starts with the source's NumPy dtype object (built
// and cached on the source first when missing).
PyObject* wrap_view(PyObject* source, storage::ArrayStorageAny view);

template <ItemOrTupleValue T>
PyResult<ItemOrTuple<T>> extract_argument(PyObject* value, const char* name) {
  auto r = ItemOrTuple<T>::extract(value);
  if (!r) note_argument_error(name);
  return r;
}

}  // namespace kol::py::ops::common
