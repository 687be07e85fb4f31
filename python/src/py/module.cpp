// Definition of the extension module `kol`: multi-phase initialisation with no per-module state.
// The execution step adds the registered members in list order, each name appended to `__all__`
// first, then the private members, which `__all__` does not list; nothing else runs at import
// (process-wide state is created on first use by its owner).
// The module declares that it does not need the GIL and that it cannot be loaded into a
// sub-interpreter: its process-wide objects (the class, the NumPy API table, dispatch tables)
// belong to the main interpreter.
#include "py/module.h"

#include <span>

#include "kol/util/assert.h"

#include "py/archive/archive.h"
#include "py/array/array.h"
#include "py/array/diagnostics.h"
#include "py/ops/creation.h"
#include "py/ops/binary.h"
#include "py/ops/bitwise.h"
#include "py/ops/cast.h"
#include "py/ops/compare.h"
#include "py/ops/shape/join.h"
#include "py/ops/shape/insert_dim.h"
#include "py/ops/shape/dims.h"
#include "py/ops/shape/slice.h"
#include "py/ops/complex.h"
#include "py/ops/logical1.h"
#include "py/ops/sub_dtype.h"
#include "py/ops/where.h"
#include "py/ops/unary.h"
#include "py/ops/reduce.h"
#include "py/ops/approx.h"
#include "py/ops/clamp.h"
#include "py/ops/op_def.h"
#include "py/util/type_hint.h"
#include "py/util/pyref.h"
#include "py/util/error.h"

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

PyObject* make_version(PyObject*) { return PyUnicode_FromString(KOL_VERSION); }
PyObject* make_build_profile(PyObject*) { return PyUnicode_FromString(KOL_BUILD_PROFILE); }

// In order: the class `Array`, the 89 module functions, then the attributes. The functions go by
// group, alphabetical inside each group but the first: creation, persistence and cast; binary
// arithmetic; bitwise and logical; where; comparisons, extrema and isclose; shape; unary
// mathematics; float classification; reductions with clamp; struct fields and complex parts.
const ModuleMember kMembers[] = {
    {"Array", array::make_array_class},
    ops::function_member<ops::creation::kCompactOp>(),
    ops::function_member<archive::kReadArrayOp>(),
    ops::function_member<archive::kWriteArrayOp>(),
    ops::function_member<ops::creation::kAsarrayOp>(),
    ops::function_member<ops::cast::kCastOp>(),
    ops::function_member<ops::binary::kAddOp>(),
    ops::function_member<ops::binary::kDivideOp>(),
    ops::function_member<ops::binary::kFloorDivideOp>(),
    ops::function_member<ops::binary::kMultiplyOp>(),
    ops::function_member<ops::binary::kPowerOp>(),
    ops::function_member<ops::binary::kSubtractOp>(),
    ops::function_member<ops::bitwise::kBitwiseAndOp>(),
    ops::function_member<ops::bitwise::kBitwiseLeftShiftOp>(),
    ops::function_member<ops::bitwise::kBitwiseNotOp>(),
    ops::function_member<ops::bitwise::kBitwiseOrOp>(),
    ops::function_member<ops::bitwise::kBitwiseRightShiftOp>(),
    ops::function_member<ops::bitwise::kBitwiseRotateLeftOp>(),
    ops::function_member<ops::bitwise::kBitwiseRotateRightOp>(),
    ops::function_member<ops::bitwise::kBitwiseXorOp>(),
    ops::function_member<ops::bitwise::kCountOnesOp>(),
    ops::function_member<ops::bitwise::kCountZerosOp>(),
    ops::function_member<ops::bitwise::kLeadingZerosOp>(),
    ops::function_member<ops::bitwise::kLogicalAndOp>(),
    ops::function_member<ops::bitwise::kLogicalNotOp>(),
    ops::function_member<ops::bitwise::kLogicalOrOp>(),
    ops::function_member<ops::bitwise::kLogicalXorOp>(),
    ops::function_member<ops::bitwise::kReverseBitsOp>(),
    ops::function_member<ops::bitwise::kSwapBytesOp>(),
    ops::function_member<ops::bitwise::kTrailingZerosOp>(),
    ops::function_member<ops::where::kWhereOp>(),
    ops::function_member<ops::compare::kEqualOp>(),
    ops::function_member<ops::compare::kGreaterOp>(),
    ops::function_member<ops::compare::kGreaterEqualOp>(),
    ops::function_member<ops::approx::kIscloseOp>(),
    ops::function_member<ops::compare::kLessOp>(),
    ops::function_member<ops::compare::kLessEqualOp>(),
    ops::function_member<ops::compare::kMaximumOp>(),
    ops::function_member<ops::compare::kMinimumOp>(),
    ops::function_member<ops::compare::kNotEqualOp>(),
    ops::function_member<ops::shape::kBroadcastOp>(),
    ops::function_member<ops::shape::kConcatenateOp>(),
    ops::function_member<ops::shape::kFlattenOp>(),
    ops::function_member<ops::shape::kFlipOp>(),
    ops::function_member<ops::shape::kInsertDimOp>(),
    ops::function_member<ops::shape::kPermuteDimsOp>(),
    ops::function_member<ops::shape::kRemoveDimOp>(),
    ops::function_member<ops::shape::kRepeatOp>(),
    ops::function_member<ops::shape::kReshapeOp>(),
    ops::function_member<ops::shape::kRollOp>(),
    ops::function_member<ops::shape::kSliceOp>(),
    ops::function_member<ops::shape::kSqueezeOp>(),
    ops::function_member<ops::shape::kStackOp>(),
    ops::function_member<ops::shape::kSwapdimsOp>(),
    ops::function_member<ops::shape::kTileOp>(),
    ops::function_member<ops::shape::kUnsqueezeOp>(),
    ops::function_member<ops::unary::kAbsoluteOp>(),
    ops::function_member<ops::unary::kAcosOp>(),
    ops::function_member<ops::unary::kAsinOp>(),
    ops::function_member<ops::unary::kAtanOp>(),
    ops::function_member<ops::unary::kCeilOp>(),
    ops::function_member<ops::unary::kCosOp>(),
    ops::function_member<ops::unary::kExpOp>(),
    ops::function_member<ops::unary::kFloorOp>(),
    ops::function_member<ops::unary::kLogOp>(),
    ops::function_member<ops::unary::kNegativeOp>(),
    ops::function_member<ops::unary::kRoundOp>(),
    ops::function_member<ops::unary::kSignOp>(),
    ops::function_member<ops::unary::kSinOp>(),
    ops::function_member<ops::unary::kSqrtOp>(),
    ops::function_member<ops::unary::kSquareOp>(),
    ops::function_member<ops::unary::kTanOp>(),
    ops::function_member<ops::logical1::kIsFiniteOp>(),
    ops::function_member<ops::logical1::kIsInfiniteOp>(),
    ops::function_member<ops::logical1::kIsNanOp>(),
    ops::function_member<ops::reduce::kAllOp>(),
    ops::function_member<ops::reduce::kAnyOp>(),
    ops::function_member<ops::reduce::kArgmaxOp>(),
    ops::function_member<ops::reduce::kArgminOp>(),
    ops::function_member<ops::clamp::kClampOp>(),
    ops::function_member<ops::reduce::kMaxOp>(),
    ops::function_member<ops::reduce::kMeanOp>(),
    ops::function_member<ops::reduce::kMinOp>(),
    ops::function_member<ops::reduce::kProductOp>(),
    ops::function_member<ops::reduce::kStdOp>(),
    ops::function_member<ops::reduce::kSumOp>(),
    ops::function_member<ops::reduce::kVarOp>(),
    ops::function_member<ops::sub_dtype::kDtypeSubFieldOp>(),
    ops::function_member<ops::complex::kImagOp>(),
    ops::function_member<ops::complex::kRealOp>(),
    {"__version__", make_version, nullptr, type_hint::kStr},
    {"_build_profile", make_build_profile, nullptr, type_hint::kStr},
};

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
