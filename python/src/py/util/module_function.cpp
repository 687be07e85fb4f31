// Module-bound functions, apart from the module's entry point so that the binding's static library
// (which the native tests link) holds them.
#include "py/util/module_function.h"
#include "py/util/pyref.h"

namespace kol::py {

PyObject* make_module_function(PyObject* module, PyMethodDef* def) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

}  // namespace kol::py
