// The module's registration list: every public member of `kol` (the class, the functions, the
// attributes) is one entry, added by the module's execution step in list order. An entry's `make`
// returns a new reference to the object to add under `name`, or nullptr with an exception set.
#pragma once

#include <Python.h>

namespace kol::py {

struct ModuleMember {
  const char* name;
  PyObject* (*make)(PyObject* module);
};

}  // namespace kol::py
