// Module-bound built-in functions, made from a method definition of static storage.
#pragma once

#include <Python.h>

namespace kol::py {

// A built-in function object bound to `module` (its `__self__`), whose `__module__` is the
// module's name. `def` must outlive the function (static storage). The docstring should open with
// the call signature, e.g. "add(a, b)\n--\n\n...", so the interpreter derives `__text_signature__`.
// New reference, or nullptr with a Python exception set.
PyObject* make_module_function(PyObject* module, PyMethodDef* def);

}  // namespace kol::py
