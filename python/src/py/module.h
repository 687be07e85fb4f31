// The module's registration list: every public member of `kol` (the class, the functions, the
// attributes) is one entry, added by the module's execution step in list order; each name is
// appended to the module's `__all__` before the attribute is set. An entry's `make` returns a new
// reference to the object to add under `name`, or nullptr with an exception set; it lets no C++
// exception escape.
//
// A function family offers one maker per module function, normally a one-liner over
// `make_module_function` and a `PyMethodDef` of static storage duration, e.g.
//   PyObject* make_compact(PyObject* module) { return make_module_function(module, &kCompactDef); }
// and the list names it: {"compact", creation::make_compact}.
#pragma once

#include <Python.h>

namespace kol::py {

struct ModuleMember {
  const char* name;
  PyObject* (*make)(PyObject* module);
};

// A built-in function object bound to `module` (its `__self__`), whose `__module__` is the
// module's name. `def` must outlive the function (static storage). The docstring should open with
// the call signature, e.g. "add(a, b)\n--\n\n...", so the interpreter derives `__text_signature__`.
// New reference, or nullptr with a Python exception set.
PyObject* make_module_function(PyObject* module, PyMethodDef* def);

}  // namespace kol::py
