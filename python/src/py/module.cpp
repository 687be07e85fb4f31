// Definition of the extension module `kol`: multi-phase initialisation with no per-module state.
// Nothing runs at import beyond adding the registered members; process-wide state is created on
// first use. The module declares that it does not need the GIL.
#include "py/module.h"

#include <span>

#include "py/pyref.h"

namespace kol::py {
namespace {

constexpr const char* kModuleDoc =
    "Block-compressed n-dimensional arrays with lazy operations evaluated region by region.";

PyObject* make_version(PyObject*) { return PyUnicode_FromString(KOL_VERSION); }
PyObject* make_build_profile(PyObject*) { return PyUnicode_FromString(KOL_BUILD_PROFILE); }

// In order: the class `Array`, the module functions, then the attributes.
constexpr ModuleMember kMembers[] = {
    {"__version__", make_version},
    {"_build_profile", make_build_profile},
};

int module_exec(PyObject* module) {
  for (const ModuleMember& member : std::span(kMembers)) {
    PyRef value = PyRef::steal(member.make(module));
    if (!value || PyModule_AddObjectRef(module, member.name, value.get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Process-wide state (the NumPy API table, dispatch tables) is shared, not per interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "kol",       // m_name
    kModuleDoc,  // m_doc
    0,           // m_size: no per-module state
    nullptr,     // m_methods: functions come through the registration list
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kol::py

PyMODINIT_FUNC PyInit_kol(void) { return PyModuleDef_Init(&kol::py::kModuleDef); }

#if defined(PyMODEXPORT_FUNC) && defined(Py_mod_name)
// The newer export hook: the same definition given as a slot list.
static PyModuleDef_Slot kol_export_slots[] = {
    {Py_mod_name, const_cast<char*>("kol")},
    {Py_mod_doc, const_cast<char*>(kol::py::kModuleDoc)},
    {Py_mod_exec, reinterpret_cast<void*>(kol::py::module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};
PyMODEXPORT_FUNC PyModExport_kol(void) { return kol_export_slots; }
#endif
