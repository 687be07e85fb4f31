// Definition of the extension module `kol`: multi-phase initialisation with no per-module state.
// The execution step adds the registered members in list order, each name appended to `__all__`
// first, then the private members, which `__all__` does not list; nothing else runs at import
// (process-wide state is created on first use by its owner).
// The module declares that it does not need the GIL and that it cannot be loaded into a
// sub-interpreter: its process-wide objects (the class, the NumPy API table, dispatch tables)
// belong to the main interpreter.
#include "py/module.h"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "kol/util/assert.h"

#include "py/array/diagnostics.h"
#include "py/array_class.h"
#include "py/operations.h"
#include "py/util/error.h"
#include "py/util/pyref.h"
#include "py/util/type_hint.h"

namespace kol::py {

namespace {

constexpr const char* kModuleDoc =
    "Multi-dimensional array library with block-compressed storage and lazy-evaluated operations.\n"
    "\n"
    "An array is kept as a grid of equal n-dimensional blocks, each compressed on its own (a byte\n"
    "or bit shuffle, then zstd), so reading a region decodes only the blocks it touches.\n"
    "Operations do not compute anything when they are called: they build a lazy chain of nodes\n"
    "that is evaluated region by region, in cache-sized pieces, when data is read. Data goes in\n"
    "from NumPy arrays (wrapped without copying) and comes out as NumPy arrays.\n"
    "\n"
    "Quick start\n"
    "-----------\n"
    "    import numpy as np, kol\n"
    "    a = kol.compact(np.arange(12.0).reshape(3, 4))   # compressed copy\n"
    "    b = (a * 2 + 1).sqrt()                            # lazy: nothing computed yet\n"
    "    b.numpy()                                         # evaluated into a NumPy array\n"
    "    b[1, 1:3]                                         # only the blocks needed are decoded\n"
    "\n"
    "When should I use this library?\n"
    "-------------------------------\n"
    "When arrays are large and compress well, when you read sub-regions more often than whole\n"
    "arrays, or when a chain of elementwise operations and reductions should run without\n"
    "materialising every intermediate result. For small arrays that fit comfortably in memory,\n"
    "NumPy alone is simpler and faster.\n"
    "\n"
    "Array\n"
    "-----\n"
    "kol.Array is the one array type. Create one with compact(x) (a compressed copy of any\n"
    "array-like), asarray(x) (a NumPy array wrapped without copying) or read_array(path) (an\n"
    "archive file, read into memory or memory-mapped). Read data with a.numpy(), which returns a\n"
    "NumPy array, or by indexing: a[i], a[i:j], a[..., k] (integers, slices of step 1 and one\n"
    "ellipsis); numpy(out=x) writes into an existing NumPy array.\n"
    "\n"
    "Block shape\n"
    "    The block shape (params={'block_shape': (...)}) decides how much is decoded per read: a\n"
    "    read touches every block its region overlaps. When not given it is derived from the\n"
    "    shape, the item size and the CPU cache sizes.\n"
    "\n"
    "Operations\n"
    "----------\n"
    "Arithmetic, comparisons, bitwise and logical operations, unary mathematics, casts, shape\n"
    "operations and reductions are module functions (kol.add(a, b), kol.sum(a, dim=0)), most\n"
    "also available as methods and operators. Each returns a new lazy array.\n"
    "\n"
    "Persistence\n"
    "-----------\n"
    "write_array(a, path) writes an archive (compressed blocks are copied as they are);\n"
    "read_array(path) opens one, optionally memory-mapped.\n"
    "\n"
    "Limits\n"
    "------\n"
    "At most 8 array dimensions; at most 4 inner-shape dimensions of a dtype; little-endian\n"
    "platforms only.\n";

PyObject* make_internal_failure(PyObject*) {
  PyObject* type = internal_failure_type();
  Py_XINCREF(type);
  return type;
}
PyObject* make_version(PyObject*) { return PyUnicode_FromString(KOL_VERSION); }
PyObject* make_build_profile(PyObject*) { return PyUnicode_FromString(KOL_BUILD_PROFILE); }

// In order: the class `Array`, the exception class, the module functions of the one list of
// operations, then the attributes.
template <std::size_t... I>
std::array<ModuleMember, sizeof...(I) + 4> make_members(std::index_sequence<I...>) {
  return {{
      {"Array", array::make_array_class},
      {"InternalFailure", make_internal_failure, nullptr, nullptr, "BaseException", kInternalFailureDoc},
      function_member<*kOperations[I].def>(group_of(kOperations[I].def))...,
      {"__version__", make_version, nullptr, type_hint::kStr},
      {"_build_profile", make_build_profile, nullptr, type_hint::kStr},
  }};
}
const auto kMembers = make_members(std::make_index_sequence<std::size(kOperations)>());

// Private members, added after the others and kept out of `__all__`: nothing of the interface.
constexpr ModuleMember kPrivateMembers[] = {
    {"_diagnostics", array::make_diagnostics},
};

// Appends `name` to the module's `__all__` (creating the list when absent), then sets the
// attribute to `value`.
int register_member(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (dict == nullptr) return -1;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  PyRef created;
  if (all == nullptr) {
    created = PyRef::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return -1;
    all = created.get();
  }
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  if (!name_obj) return -1;
  // A module namespace that cannot take the name (an `__all__` that is not a list) is a broken
  // invariant of the import, not a user error.
  if (!PyList_Check(all) || PyList_Append(all, name_obj.get()) < 0) {
    PyErr_Clear();
    internal_failure("could not append __name__ to __all__");
  }
  return PyModule_AddObjectRef(module, name, value);
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyModule'", Py_TYPE(module)->tp_name);
    return -1;
  }
#if PY_VERSION_HEX < 0x030C0000
  // Older interpreters do not read the multiple-interpreters slot: refuse here what newer ones
  // refuse on their own.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "module kol does not support loading in subinterpreters");
    return -1;
  }
#endif
  return barrier([&] {
    for (const ModuleMember& member : std::span(kMembers)) {
      PyRef value = PyRef::steal(member.make(module));
      if (!value || register_member(module, member.name, value.get()) < 0) return -1;
    }
    for (const ModuleMember& member : std::span(kPrivateMembers)) {
      PyRef value = PyRef::steal(member.make(module));
      if (!value || PyModule_AddObjectRef(module, member.name, value.get()) < 0) return -1;
    }
    return 0;
  });
}

#if defined(PyABIInfo_VAR) && defined(Py_mod_abi)
PyABIInfo_VAR(kAbiInfo);
#endif

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if defined(PyABIInfo_VAR) && defined(Py_mod_abi)
    {Py_mod_abi, &kAbiInfo},
#endif
#if PY_VERSION_HEX >= 0x030C0000
    // Process-wide state (the class, the NumPy API table, dispatch tables) is shared, not per
    // interpreter.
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

std::span<const ModuleMember> module_members() { return kMembers; }

}  // namespace kol::py

PyMODINIT_FUNC PyInit_kol(void) { return PyModuleDef_Init(&kol::py::kModuleDef); }

#if defined(PyMODEXPORT_FUNC) && defined(Py_mod_name)
// The newer export hook: the same definition given as a slot list.
static PyModuleDef_Slot kol_export_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kol::py::module_exec)},
#if defined(PyABIInfo_VAR) && defined(Py_mod_abi)
    {Py_mod_abi, &kol::py::kAbiInfo},
#endif
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_name, const_cast<char*>("kol")},
    {Py_mod_doc, const_cast<char*>(kol::py::kModuleDoc)},
    {0, nullptr},
};
PyMODEXPORT_FUNC PyModExport_kol(void) { return kol_export_slots; }
#endif
