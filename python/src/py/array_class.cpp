// The class `kol.Array`: its instance lifecycle slots, the protocol slots and properties that need
// no read (the reading ones live in array/numpy_export.cpp), its tables and the type object made
// from them.
#include "py/array_class.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "py/array/array.h"
#include "py/array/numpy_export.h"
#include "py/array/storage_format.h"
#include "py/operations.h"
#include "py/util/error.h"
#include "py/util/pyref.h"
#include "py/util/type_hint.h"

namespace kol::py::array {

// ---- instances ----

namespace {

void array_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Array* a = as_array(self);
  PyObject* dtype = std::exchange(a->cache.slots.numpy_dtype, nullptr);
  a->storage.~Array();
  a->cache.~Cache();
  Py_XDECREF(dtype);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Neither the cached dtype object nor the storages are visited: the instance can be part of no
// reference cycle through them. A heap type's instances report their type.
int array_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int array_clear(PyObject*) { return 0; }

// ---- protocol slots ----

Py_ssize_t array_length(PyObject* self) {
  const auto shape = storage_of(self).shape();
  if (shape.empty()) {
    PyErr_SetString(PyExc_ValueError, "zero-dimensional array has no length");
    return -1;
  }
  if (shape[0] > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    return -1;
  }
  return static_cast<Py_ssize_t>(shape[0]);
}

// `+a`: the array itself for a plain numeric dtype; bool, struct and sub-array dtypes are refused
// as an operation without an entry for them would be.
PyObject* array_positive(PyObject* self) noexcept {
  return barrier([&]() -> PyObject* {
    const Dtype& dtype = storage_of(self).dtype();
    if (dtype.is_plain_scalar() && dtype.scalar_kind() != ScalarKind::Bool) return Py_NewRef(self);
    raise_fmt(PyExc_RuntimeError, "Op positive does not support operands with dtypes [{}]", dtype);
    return nullptr;
  });
}

int array_bool(PyObject*) {
  PyErr_SetString(PyExc_ValueError,
                  "the truth value of a kol.Array is ambiguous; use .any() or .all(), and .item() to get a "
                  "Python bool");
  return -1;
}

PyObject* array_repr(PyObject* self) noexcept {
  return barrier([&]() -> PyObject* {
    const kol::array::Array& arr = storage_of(self);
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "Array(shape=(");
    bool first = true;
    for (std::uint64_t e : arr.shape()) {
      fmt::format_to(std::back_inserter(out), "{}{},", first ? "" : " ", e);
      first = false;
    }
    fmt::format_to(std::back_inserter(out), "), dtype={}, storage=", arr.dtype());
    int counter = 0;
    format_storage(arr.storage(), out, counter);
    out.push_back(')');
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

// Sequence item access over the subscript slot, so that iteration yields a[0], a[1], ... and
// stops at the first IndexError.
PyObject* array_sq_item(PyObject* self, Py_ssize_t i) noexcept {
  PyRef index = PyRef::steal(PyLong_FromSsize_t(i));
  if (!index) return nullptr;
  return array_subscript(self, index.get());
}

// `iter(a)`: the interpreter's own iterator over the sequence protocol, so iteration is exactly
// that of `array_sq_item`; the slot exists so that the class has `__iter__` (type checkers look
// for it, not for `__getitem__`).
PyObject* array_iter(PyObject* self) { return PySeqIter_New(self); }

// ---- properties ----

PyObject* get_shape(PyObject* self, void*) {
  const auto shape = storage_of(self).shape();
  PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!t) return nullptr;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    PyObject* v = PyLong_FromUnsignedLongLong(shape[d]);
    if (v == nullptr) return nullptr;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(d), v);
  }
  return t.release();
}

PyObject* get_dtype(PyObject* self, void*) noexcept {
  return barrier([&] { return as_array(self)->numpy_dtype(); });
}

PyObject* get_ndim(PyObject* self, void*) { return PyLong_FromSize_t(storage_of(self).shape().size()); }

// The exact element count: an unsigned 64-bit product when it fits, else Python int arithmetic
// (a lazy shape may hold more elements than 2^64).
PyObject* get_size(PyObject* self, void*) noexcept {
  const auto shape = storage_of(self).shape();
  std::uint64_t p = 1;
  bool overflow = false;
  for (std::uint64_t e : shape) {
    if (e == 0) return PyLong_FromLong(0);
    if (!overflow && __builtin_mul_overflow(p, e, &p)) overflow = true;
  }
  if (!overflow) return PyLong_FromUnsignedLongLong(p);
  PyRef acc = PyRef::steal(PyLong_FromLong(1));
  for (std::uint64_t e : shape) {
    if (!acc) return nullptr;
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(e));
    if (!v) return nullptr;
    acc = PyRef::steal(PyNumber_Multiply(acc.get(), v.get()));
  }
  return acc.release();
}

// Slots and members of the later families (T, real, imag; the number and comparison slots; the
// per-operation methods) join these tables in the order of the class's method table.
const ClassProperty kProperties[] = {
    {{"shape", get_shape, nullptr, "The extents of the array, one int per dim.", nullptr}, "tuple[int, ...]"},
    {{"dtype", get_dtype, nullptr, "The NumPy dtype of the elements (the same object on every access).", nullptr}, "numpy.dtype[typing.Any]"},
    {{"ndim", get_ndim, nullptr, "The number of dims, 0 to 8.", nullptr}, "int"},
    {{"size", get_size, nullptr, "The number of elements: the product of the extents.", nullptr}, "int"},
    {{"T", ops::property_getter<ops::shape::kTransposeOp>, nullptr,
     "The array with its dims reversed, as a lazy view (see kol.permute_dims); a 0- or 1-dimensional array "
     "itself.",
     nullptr}, type_hint::kArray},
    {{"real", ops::property_getter<ops::complex::kRealOp>, nullptr,
     "The real parts of a complex array, as a lazy array of the component type (see kol.real).", nullptr}, type_hint::kArray},
    {{"imag", ops::property_getter<ops::complex::kImagOp>, nullptr,
     "The imaginary parts of a complex array, as a lazy array of the component type (see kol.imag).", nullptr}, type_hint::kArray},
};

// The group of the methods that read the array, in the API reference.
constexpr const char* kReading = "Reading";

const ClassMethod kNumpyMethod = {
    {"numpy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<array_numpy>)),
     METH_FASTCALL | METH_KEYWORDS,
     "numpy($self, index=None, *, out=None)\n--\n\n"
     "Reads the array, or the region selected by `index` (integers, slices of step 1 and one\n"
     "ellipsis), into a NumPy array. With `out` (a writeable NumPy array of the region's shape\n"
     "and the array's dtype) the data is written there and `out` is returned."},
    &kNumpySig, kReading};
const ClassMethod kItemMethod = {
    {"item", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noargs_entry<array_item>)), METH_NOARGS,
     "item($self)\n--\n\n"
     "The one element of a zero-dimensional array as a Python scalar."},
    &kItemSig, kReading};
const ClassMethod kPlainMethod = {
    {"plain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<ops::creation::array_plain>)),
     METH_FASTCALL | METH_KEYWORDS,
     "plain($self, index=None)\n--\n\n"
     "Evaluates the array (or the region selected by `index`) once and returns a new array over\n"
     "the decoded data, so later reads do not re-run the chain."},
    &ops::creation::kPlainSig, kReading};
// NumPy's array protocol: np.asarray(a) and np.array(a) read the array in one go.
const ClassMethod kArrayProtocolMethod = {
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<array_protocol>)),
     METH_FASTCALL | METH_KEYWORDS,
     "__array__($self, dtype=None, copy=None)\n--\n\n"
     "The array read into a new NumPy array, as numpy() returns it (cast by NumPy to `dtype`\n"
     "when given), so that np.asarray(a) and np.array(a) read it in one go. copy=False is\n"
     "refused with ValueError: a read always makes a new array."},
    &kArrayProtocolSig, kReading};

// The reading methods, the per-operation methods in the class's order (`kClassMethods` of the one
// list of operations), then the array protocol.
template <std::size_t... P>
std::array<ClassMethod, sizeof...(P) + 4> make_methods(std::index_sequence<P...>) {
  return {{kNumpyMethod, kItemMethod, kPlainMethod,
           ops::class_method<*kClassMethods[P]>(group_of(kClassMethods[P]))..., kArrayProtocolMethod}};
}
const auto kMethods = make_methods(std::make_index_sequence<std::size(kClassMethods)>());

// Class attributes whose value is None. `__array_ufunc__ = None` is NumPy's way for a type to keep
// its own operators: an ndarray or NumPy scalar on either side of an operator defers to the
// array's slots (so `ndarray + a` is kol.add(ndarray, a), lazy and by kol's rules), and NumPy's
// ufuncs refuse the array with TypeError instead of reading it element by element.
const ClassAttribute kNoneAttributes[] = {{"__array_ufunc__", "typing.ClassVar[None]"}};

constexpr const char* kClassDoc =
    "A multi-dimensional compressed array.\n"
    "\n"
    "An Array holds an immutable storage: compressed blocks, wrapped NumPy memory, a constant, or\n"
    "a lazy chain of operations over other arrays. Nothing is computed until data is read.\n"
    "\n"
    "Creating arrays\n"
    "---------------\n"
    "The class cannot be called. Use kol.compact(x) for a compressed copy, kol.asarray(x) to wrap\n"
    "a NumPy array without copying, or kol.read_array(path) to open an archive.\n"
    "\n"
    "Reading data\n"
    "------------\n"
    "a.numpy() returns the whole array as a NumPy array; a.numpy(index) and a[index] a region\n"
    "(integers, slices of step 1, one ellipsis); a.numpy(out=x) writes into x; a.item() returns\n"
    "the element of a 0-d array; a.plain() evaluates once into a new array.\n"
    "\n"
    "Operations\n"
    "----------\n"
    "Arithmetic and comparison operators, unary mathematics and reductions build new lazy arrays.\n"
    "NumPy arrays and scalars may stand on either side of an operator; np.asarray(a) reads the\n"
    "array as a.numpy() does.\n"
    "\n"
    "Shape operations\n"
    "    reshape, flatten, permute_dims (and .T), swapdims, broadcast, slice, squeeze, unsqueeze,\n"
    "    repeat, tile, flip and roll are lazy views.\n"
    "\n"
    "Persistence\n"
    "-----------\n"
    "a.write_to(path) and kol.write_array(a, path) write an archive; kol.read_array reads it.\n"
    "\n"
    "Copying and re-encoding\n"
    "-----------------------\n"
    "a.compact(params=...) evaluates the array into new compressed blocks, with a new block shape\n"
    "or encoder settings if given.\n"
    "\n"
    "Architecture overview\n"
    "---------------------\n"
    "Every array is a node of an immutable storage tree. Reads ask the root for a region; each\n"
    "node reads only the regions of its inputs it needs, in pieces sized to the CPU caches, and\n"
    "compressed leaves decode only the blocks that the region touches.\n";

using type_hint::kAny;
using type_hint::kArray;
constexpr SlotForm kUnary = SlotForm::Unary;
constexpr SlotForm kBinary = SlotForm::Binary;
constexpr const char* kCompareNames = "__lt__ __le__ __eq__ __ne__ __gt__ __ge__";

// The type's slots; the method and getset tables join them when the type is made.
const ClassSlot kSlots[] = {
    {{Py_tp_doc, const_cast<char*>(kClassDoc)}},
    {{Py_tp_dealloc, reinterpret_cast<void*>(array_dealloc)}},
    {{Py_tp_traverse, reinterpret_cast<void*>(array_traverse)}},
    {{Py_tp_clear, reinterpret_cast<void*>(array_clear)}},
    {{Py_tp_repr, reinterpret_cast<void*>(array_repr)}, kUnary, "__repr__", nullptr, "str"},
    {{Py_tp_str, reinterpret_cast<void*>(array_repr)}, kUnary, "__str__", nullptr, "str"},
    // Comparisons build arrays, so an array has no hash (`__hash__` is None).
    {{Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)}, SlotForm::Attribute, "__hash__", nullptr,
     "typing.ClassVar[None]"},
    {{Py_tp_richcompare, reinterpret_cast<void*>(ops::compare::rich_compare)}, kBinary, kCompareNames, kAny, kArray},
    {{Py_mp_length, reinterpret_cast<void*>(array_length)}, kUnary, "__len__", nullptr, "int"},
    {{Py_mp_subscript, reinterpret_cast<void*>(array_subscript)}, kBinary, "__getitem__", kAny, "numpy.ndarray", "key"},
    {{Py_sq_length, reinterpret_cast<void*>(array_length)}},
    {{Py_sq_item, reinterpret_cast<void*>(array_sq_item)}},
    {{Py_tp_iter, reinterpret_cast<void*>(array_iter)}, kUnary, "__iter__", nullptr,
     "typing.Iterator[numpy.ndarray]"},
    {{Py_nb_bool, reinterpret_cast<void*>(array_bool)}, kUnary, "__bool__", nullptr, "bool"},
    {{Py_nb_negative, reinterpret_cast<void*>(ops::unary_slot<ops::unary::kNegativeOp>)}, kUnary, "__neg__", nullptr, kArray},
    {{Py_nb_positive, reinterpret_cast<void*>(array_positive)}, kUnary, "__pos__", nullptr, kArray},
    {{Py_nb_absolute, reinterpret_cast<void*>(ops::unary_slot<ops::unary::kAbsoluteOp>)}, kUnary, "__abs__", nullptr, kArray},
    {{Py_nb_add, reinterpret_cast<void*>(ops::binary_slot<ops::binary::kAddOp>)}, kBinary, "__add__ __radd__", kAny, kArray},
    {{Py_nb_subtract, reinterpret_cast<void*>(ops::binary_slot<ops::binary::kSubtractOp>)}, kBinary, "__sub__ __rsub__", kAny, kArray},
    {{Py_nb_multiply, reinterpret_cast<void*>(ops::binary_slot<ops::binary::kMultiplyOp>)}, kBinary, "__mul__ __rmul__", kAny, kArray},
    {{Py_nb_true_divide, reinterpret_cast<void*>(ops::binary_slot<ops::binary::kDivideOp>)}, kBinary, "__truediv__ __rtruediv__", kAny, kArray},
    {{Py_nb_floor_divide, reinterpret_cast<void*>(ops::binary_slot<ops::binary::kFloorDivideOp>)}, kBinary, "__floordiv__ __rfloordiv__", kAny, kArray},
    {{Py_nb_power, reinterpret_cast<void*>(ops::power_slot<ops::binary::kPowerOp>)}, SlotForm::Ternary, "__pow__ __rpow__", kAny, kArray},
    {{Py_nb_invert, reinterpret_cast<void*>(ops::unary_slot<ops::bitwise::kBitwiseNotOp>)}, kUnary, "__invert__", nullptr, kArray},
    {{Py_nb_lshift, reinterpret_cast<void*>(ops::binary_slot<ops::bitwise::kBitwiseLeftShiftOp>)}, kBinary, "__lshift__ __rlshift__", kAny, kArray},
    {{Py_nb_rshift, reinterpret_cast<void*>(ops::binary_slot<ops::bitwise::kBitwiseRightShiftOp>)}, kBinary, "__rshift__ __rrshift__", kAny, kArray},
    {{Py_nb_and, reinterpret_cast<void*>(ops::binary_slot<ops::bitwise::kBitwiseAndOp>)}, kBinary, "__and__ __rand__", kAny, kArray},
    {{Py_nb_xor, reinterpret_cast<void*>(ops::binary_slot<ops::bitwise::kBitwiseXorOp>)}, kBinary, "__xor__ __rxor__", kAny, kArray},
    {{Py_nb_or, reinterpret_cast<void*>(ops::binary_slot<ops::bitwise::kBitwiseOrOp>)}, kBinary, "__or__ __ror__", kAny, kArray},
    // No in-place, call or buffer slots.
};

PyType_Spec kTypeSpec = {
    "kol.Array",
    static_cast<int>(sizeof(Array)),
    0,
    // Not a base type; no instance dict or weak-reference slot; not callable from Python.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    nullptr,  // set when the type is made
};

const ClassTables kTables{kClassDoc, kMethods, kProperties, kSlots, kNoneAttributes};

// The slot list of the type: the slots, the method and getset tables (each ended by a zeroed
// entry), then the zeroed end.
struct TypeTables {
  std::array<PyMethodDef, std::size(kMethods) + 1> methods{};
  std::array<PyGetSetDef, std::size(kProperties) + 1> getset{};
  std::array<PyType_Slot, std::size(kSlots) + 3> slots{};
  PyType_Spec spec = kTypeSpec;

  TypeTables() {
    for (std::size_t i = 0; i < std::size(kMethods); ++i) methods[i] = kMethods[i].def;
    for (std::size_t i = 0; i < std::size(kProperties); ++i) getset[i] = kProperties[i].def;
    std::size_t n = 0;
    for (const ClassSlot& s : kSlots) slots[n++] = s.slot;
    slots[n++] = {Py_tp_methods, methods.data()};
    slots[n++] = {Py_tp_getset, getset.data()};
    spec.slots = slots.data();
  }
};

// Made with PyType_FromSpec, which every supported interpreter offers (newer slot-based creation
// APIs would need a version guard and add nothing here).
std::atomic<PyTypeObject*> g_type{nullptr};

}  // namespace

PyTypeObject* array_type() {
  PyTypeObject* tp = g_type.load(std::memory_order_acquire);
  if (tp != nullptr) return tp;
  // Concurrent first uses may each build a type; the first stored is the one every module and
  // instance uses, the others are dropped before anyone sees them.
  static TypeTables tables;  // built once; every concurrent maker reads the same tables
  PyObject* made = PyType_FromSpec(&tables.spec);
  if (made == nullptr) return nullptr;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(made)->tp_dict;  // borrowed; a heap type's own
  for (const ClassAttribute& attribute : kNoneAttributes) {
    if (PyDict_SetItemString(dict, attribute.name, Py_None) < 0) {
      Py_DECREF(made);
      return nullptr;
    }
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(made));
  PyTypeObject* expected = nullptr;
  if (g_type.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(made), std::memory_order_acq_rel)) {
    return reinterpret_cast<PyTypeObject*>(made);  // the process keeps this reference
  }
  Py_DECREF(made);
  return expected;
}

const ClassTables& class_tables() { return kTables; }

bool is_array(PyObject* o) {
  PyTypeObject* tp = g_type.load(std::memory_order_acquire);
  return tp != nullptr && Py_IS_TYPE(o, tp);
}

PyObject* make_array_class(PyObject*) {
  PyTypeObject* tp = array_type();
  if (tp == nullptr) return nullptr;
  Py_INCREF(tp);
  return reinterpret_cast<PyObject*>(tp);
}

}  // namespace kol::py::array
