// The module's registration list: every public member of `kol` (the class, the functions, the
// attributes) is one entry, added by the module's execution step in list order; each name is
// appended to the module's `__all__` before the attribute is set. An entry's `make` returns a new
// reference to the object to add under `name`, or nullptr with an exception set; it lets no C++
// exception escape.
//
// A module function is listed as `function_member<its OpDef>(its group)` (for every entry of the one list
// of operations, py/operations.h), the class by its maker, the exception class by its maker,
// base and docstring, an attribute by its maker and annotation.
#pragma once

#include <Python.h>

#include <span>

#include "py/ops/op_def.h"

namespace kol::py {

struct ModuleMember {
  const char* name;
  PyObject* (*make)(PyObject* module);
  const ops::OpDef* function = nullptr;  // a module function's definition (`function_member`)
  const char* annotation = nullptr;      // an attribute's published annotation
  const char* base = nullptr;            // an exception class's base ("BaseException")
  const char* doc = nullptr;             // and its docstring
  const char* group = nullptr;           // a module function's group in the API reference
};

// The registration list of the module, in order (defined with the module's entry point).
std::span<const ModuleMember> module_members();

// The module's registration-list entry of `D`'s function, listed under `group` in the API
// reference.
template <const ops::OpDef& D>
ModuleMember function_member(const char* group) {
  return {D.function.name, &ops::make_function<D>, &D, nullptr, nullptr, nullptr, group};
}

}  // namespace kol::py
