// The module's registration list: every public member of `kol` (the class, the functions, the
// attributes) is one entry, added by the module's execution step in list order; each name is
// appended to the module's `__all__` before the attribute is set. An entry's `make` returns a new
// reference to the object to add under `name`, or nullptr with an exception set; it lets no C++
// exception escape.
//
// A module function is listed as `ops::function_member<its OpDef>()`, the class by its maker, an
// attribute by its maker and annotation.
#pragma once

#include <Python.h>

#include <span>

namespace kol::py {

namespace ops {
struct OpDef;
}

struct ModuleMember {
  const char* name;
  PyObject* (*make)(PyObject* module);
  const ops::OpDef* function = nullptr;  // a module function's definition (`ops::function_member`)
  const char* annotation = nullptr;      // an attribute's published annotation
};

// The registration list of the module, in order (defined with the module's entry point).
std::span<const ModuleMember> module_members();

// A built-in function object bound to `module` (its `__self__`), whose `__module__` is the
// module's name. `def` must outlive the function (static storage). The docstring should open with
// the call signature, e.g. "add(a, b)\n--\n\n...", so the interpreter derives `__text_signature__`.
// New reference, or nullptr with a Python exception set.
PyObject* make_module_function(PyObject* module, PyMethodDef* def);

}  // namespace kol::py
