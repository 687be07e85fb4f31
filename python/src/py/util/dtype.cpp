/*
 * Converts element types between the core `Dtype` and NumPy descriptors, in both directions. Going
 * out, `dtype_to_numpy` builds a base descriptor (scalar or struct), wraps it in the sub-array
 * shape if there is one, then checks NumPy's size and alignment against the core's. Coming in,
 * `dtype_from_numpy` peels the sub-array off, range-checks the numbers and hands the base to
 * `struct_from_fields` or `scalar_from_kind`. Struct fields re-enter the public functions, so
 * nesting recurses in both directions under Python's recursion limit. One compile-time table,
 * `kNumpyKinds`, serves both directions for scalars.
 */
#include "py/util/dtype.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "kol/element_type.h"
#include "kol/ops/element_class.h"
#include "py/util/numpy.h"
#include "py/util/pyref.h"

namespace kol::py {
namespace {

// Offsets, item sizes and sub-array dimensions are stored as 16-bit values, so each is compared
// with this bound before it is narrowed.
constexpr std::uint64_t kMaxU16 = 65535;

// How NumPy names the element type of each kind: its type number and its kind character
// ('i' signed integer, 'u' unsigned integer, 'f' float, 'c' complex, 'b' bool).
struct NumpyKind {
  int type_number;
  char kind;
};

// The precision index `p` picks the entry within a rank, from the smallest width up: a signed type
// with `p` = 2 gives NPY_INT32. NPY_NOTYPE fills the slots of widths that have no NumPy type here,
// which keeps the index the same across ranks. Bool has one width and ignores `p`.
template <class T>
constexpr NumpyKind numpy_kind_of() {
  constexpr std::size_t p = kol::ops::precision_of<T>();
  switch (kol::ops::rank_of<T>()) {
    case kol::ops::Rank::Bool: return {NPY_BOOL, 'b'};
    case kol::ops::Rank::Unsigned: return {std::array{NPY_UINT8, NPY_UINT16, NPY_UINT32, NPY_UINT64}[p], 'u'};
    case kol::ops::Rank::Signed: return {std::array{NPY_INT8, NPY_INT16, NPY_INT32, NPY_INT64}[p], 'i'};
    case kol::ops::Rank::Float: return {std::array{NPY_NOTYPE, NPY_FLOAT16, NPY_FLOAT32, NPY_FLOAT64}[p], 'f'};
    case kol::ops::Rank::Complex: return {std::array{NPY_NOTYPE, NPY_NOTYPE, NPY_COMPLEX64, NPY_COMPLEX128}[p], 'c'};
  }
}

// Indexed by the numeric value of `ScalarKind`. `numpy_type_number` and the search in
// `scalar_from_kind` both depend on that order.
constexpr auto kNumpyKinds = make_kind_table([]<class T>(Ty<T>) { return numpy_kind_of<T>(); });

int numpy_type_number(ScalarKind kind) { return kNumpyKinds[static_cast<std::size_t>(kind)].type_number; }

PyArray_Descr* as_descr(PyObject* o) { return reinterpret_cast<PyArray_Descr*>(o); }

// NumPy's dtype converter (`numpy.dtype(obj)`), as a new reference.
PyObject* convert_descr(PyObject* obj) {
  // The converter stores a new reference in `out`, which passes to the caller. On failure it
  // returns 0 with NumPy's exception set.
  PyArray_Descr* out = nullptr;
  if (!PyArray_DescrConverter(obj, &out)) return nullptr;
  return reinterpret_cast<PyObject*>(out);
}

// Builds the dict form of a NumPy struct dtype, with explicit offsets and itemsize so that padding
// survives. It describes a single struct; `dtype_to_numpy` adds the sub-array shape afterwards.
// For a 12-byte struct with shape (2, 3), the core itemsize is 72 and the shape size 6, so the
// dict gets 72 / 6 = 12.
PyObject* struct_to_numpy(const Dtype& dtype) {
  const std::span<const DtypeField> fields = dtype.fields();
  const auto n = static_cast<Py_ssize_t>(fields.size());
  PyRef names = PyRef::steal(PyList_New(n));
  PyRef offsets = PyRef::steal(PyList_New(n));
  PyRef formats = PyRef::steal(PyList_New(n));
  if (!names || !offsets || !formats) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const DtypeField& f = fields[static_cast<std::size_t>(i)];
    PyObject* name = PyUnicode_DecodeUTF8(f.name.data(), static_cast<Py_ssize_t>(f.name.size()), "replace");
    if (name == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference, so the item needs no release of its own. An early
    // return further down frees the partly filled lists, whose remaining slots are still null.
    PyList_SET_ITEM(names.get(), i, name);
    PyObject* offset = PyLong_FromUnsignedLong(f.offset);
    if (offset == nullptr) return nullptr;
    PyList_SET_ITEM(offsets.get(), i, offset);
    PyObject* format = dtype_to_numpy(f.dtype);
    if (format == nullptr) return nullptr;
    PyList_SET_ITEM(formats.get(), i, format);
  }
  // The dict describes one element of the sub-array.
  PyRef itemsize = PyRef::steal(PyLong_FromUnsignedLong(dtype.itemsize() / dtype.shape_size()));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!itemsize || !dict) return nullptr;
  if (PyDict_SetItemString(dict.get(), "names", names.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "offsets", offsets.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "formats", formats.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "itemsize", itemsize.get()) < 0) {
    return nullptr;
  }
  // Without the align flag NumPy gives a struct alignment 1, and the alignment comparison at the
  // end of `dtype_to_numpy` would then refuse an aligned struct.
  if (!dtype.aligned()) return convert_descr(dict.get());
  // The same as numpy.dtype(dict, align=True).
  PyArray_Descr* out = nullptr;
  if (!PyArray_DescrAlignConverter(dict.get(), &out)) return nullptr;
  return reinterpret_cast<PyObject*>(out);
}

// When the repr itself fails, that exception is reported in place of the ValueError. `text` points
// into `repr`, which must stay alive until the message is formatted.
[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_with_repr(std::string_view prefix, PyObject* o) {
  PyRef repr = PyRef::steal(PyObject_Repr(o));
  if (!repr) return py_error();
  const char* text = PyUnicode_AsUTF8(repr.get());
  if (text == nullptr) return py_error();
  return raise_fmt(PyExc_ValueError, "{}{}", prefix, text);
}

// Matches on kind character and element size, not on type number, so distinct NumPy types with the
// same layout map to one scalar kind. Where both C `long` and `long long` have 8 bytes, for
// instance, each is 'i' with size 8. Byte order plays no part in the match.
PyResult<Dtype> scalar_from_kind(PyArray_Descr* base) {
  const char kind = base->kind;
  const npy_intp size = PyDataType_ELSIZE(base);
  for (std::size_t k = 0; k < kind_count; ++k) {
    const auto sk = static_cast<ScalarKind>(k);
    if (kNumpyKinds[k].kind == kind && natural_size(sk) == size) return Dtype::new_scalar(sk);
  }
  // No table row matched, so what remains is to choose the message. A 16-byte float, for example,
  // ends as "Unsupported float itemsize: 16".
  switch (kind) {
    case 'i':
    case 'u':
      return raise_fmt(PyExc_ValueError, "Unsupported {} integer itemsize: {}", kind == 'i' ? "signed" : "unsigned",
                       size);
    case 'f': return raise_fmt(PyExc_ValueError, "Unsupported float itemsize: {}", size);
    case 'c': return raise_fmt(PyExc_ValueError, "Unsupported complex itemsize: {}", size);
    case 'b': return raise_fmt(PyExc_ValueError, "Unsupported bool itemsize: {}", size);
    default: return fail_with_repr("Unsupported dtype: ", reinterpret_cast<PyObject*>(base));
  }
}

// `shape` and `itemsize` belong to the whole element, sub-array included, while `base` describes
// one struct. Fields are visited through the names tuple because it gives their order, and because
// the fields dict can hold a second key for a field that has a title.
PyResult<Dtype> struct_from_fields(PyArray_Descr* base, std::span<const std::uint16_t> shape, std::uint16_t itemsize,
                                   Alignment alignment) {
  PyObject* names = PyDataType_NAMES(base);
  PyObject* fields = PyDataType_FIELDS(base);
  if (names == nullptr || names == Py_None || !PyTuple_Check(names) || fields == nullptr || !PyDict_Check(fields)) {
    return fail_with_repr("Unsupported struct dtype: ", reinterpret_cast<PyObject*>(base));
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  std::vector<DtypeField> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    PyObject* info = PyDict_GetItemWithError(fields, name);  // borrowed: (dtype, offset[, title])
    if (info == nullptr) {
      // A missing key returns null without an exception. One must be set here, since the failure
      // marker promises that an exception is pending.
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
      return py_error();
    }
    // (dtype, offset) or (dtype, offset, title).
    if (!PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 2 || !PyArray_DescrCheck(PyTuple_GET_ITEM(info, 0))) {
      return fail_with_repr("Unsupported struct dtype: ", reinterpret_cast<PyObject*>(base));
    }
    PyObject* field_descr = PyTuple_GET_ITEM(info, 0);
    const long long offset = PyLong_AsLongLong(PyTuple_GET_ITEM(info, 1));
    // -1 is both the error result and a possible value, so only a pending exception tells them
    // apart. A genuine -1 goes on to the range check below.
    if (offset == -1 && PyErr_Occurred()) return py_error();
    const char* name_text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (name_text == nullptr) {
      // Two cases arrive here: a name that is not a str, which has set no exception, and a str
      // that cannot be encoded as UTF-8, which has.
      if (!PyErr_Occurred()) return fail_with_repr("Unsupported struct dtype: ", reinterpret_cast<PyObject*>(base));
      return py_error();
    }
    // Must come before the narrowing cast below, which would turn an offset of 65536 into 0.
    if (offset < 0 || static_cast<unsigned long long>(offset) > kMaxU16) {
      return raise_fmt(PyExc_ValueError, "Unsupported struct dtype: field '{}' offset {} exceeds the maximum supported {}",
                       name_text, offset, kMaxU16);
    }
    // Re-enters the full conversion, so a field may itself be a struct or carry its own sub-array
    // shape.
    auto field_dtype = dtype_from_numpy(field_descr);
    if (!field_dtype) return py_error();
    out.push_back(DtypeField{std::string(name_text), static_cast<std::uint16_t>(offset), std::move(*field_dtype)});
  }
  auto made = Dtype::new_struct(std::move(out), shape, itemsize, alignment);
  if (!made) return raise_fmt(PyExc_ValueError, "Unsupported struct dtype: {}", made.error().message());
  return std::move(*made);
}

// Walks every part of `d` with an explicit stack: NumPy does not bound the nesting of fields.
bool non_native(PyArray_Descr* root) {
  // The pointers are borrowed: `root` keeps its nested descriptors alive, so no reference counts
  // are touched during the walk.
  std::vector<PyArray_Descr*> pending{root};
  while (!pending.empty()) {
    PyArray_Descr* d = pending.back();
    pending.pop_back();
    // A sub-array or struct has no byte order of its own worth testing, so only its parts are
    // pushed. The byte order test is reached by leaves alone.
    if (PyDataType_HASSUBARRAY(d)) {
      pending.push_back(PyDataType_SUBARRAY(d)->base);
    } else if (PyDataType_HASFIELDS(d)) {
      PyObject* fields = PyDataType_FIELDS(d);
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *info = nullptr;
      // A field with a title appears under two keys and is then visited twice, which costs time
      // but cannot change the answer.
      while (PyDict_Next(fields, &pos, &key, &info)) {
        if (PyTuple_Check(info) && PyTuple_GET_SIZE(info) >= 1 && PyArray_DescrCheck(PyTuple_GET_ITEM(info, 0))) {
          pending.push_back(as_descr(PyTuple_GET_ITEM(info, 0)));
        }
      }
    } else if (!PyArray_ISNBO(d->byteorder)) {
      return true;
    }
  }
  return false;
}

}  // namespace

PyObject* dtype_to_numpy(const Dtype& dtype) {
  if (!ensure_numpy()) return nullptr;
  PyRef base;
  if (dtype.is_struct()) {
    // A nested struct comes back here through `struct_to_numpy`, so deep nesting ends in
    // RecursionError. The matching leave call runs before the result is tested, which keeps the
    // depth count balanced on failure too.
    if (Py_EnterRecursiveCall(" while converting a dtype to NumPy")) return nullptr;
    base = PyRef::steal(struct_to_numpy(dtype));
    Py_LeaveRecursiveCall();
  } else {
    base = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(numpy_type_number(dtype.scalar_kind()))));
  }
  if (!base) return nullptr;

  PyRef result;
  const std::span<const std::uint16_t> shape = dtype.shape();
  if (shape.empty()) {
    result = std::move(base);
  } else {
    PyRef dims = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    if (!dims) return nullptr;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      PyObject* d = PyLong_FromUnsignedLong(shape[i]);
      if (d == nullptr) return nullptr;
      PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), d);
    }
    // The pair (base, dims) is NumPy's notation for a sub-array dtype. PyTuple_Pack takes its own
    // references, so `base` and `dims` are still released here.
    PyRef pair = PyRef::steal(PyTuple_Pack(2, base.get(), dims.get()));
    if (!pair) return nullptr;
    result = PyRef::steal(convert_descr(pair.get()));
    if (!result) return nullptr;
  }

  PyArray_Descr* d = as_descr(result.get());
  const npy_intp np_size = PyDataType_ELSIZE(d);
  const npy_intp np_align = PyDataType_ALIGNMENT(d);
  // NumPy computes its own layout, so the result is returned only if it agrees with the core's. A
  // 4-byte integer with shape (2, 3) must come out with itemsize 24 and alignment 4 on both sides.
  if (np_size != static_cast<npy_intp>(dtype.itemsize()) || np_align != static_cast<npy_intp>(dtype.alignment().get())) {
    raise_fmt(PyExc_ValueError, "numpy dtype itemsize or alignment mismatch: ({}, {}) != ({}, {})", np_size, np_align,
              dtype.itemsize(), dtype.alignment().get());
    return nullptr;
  }
  return result.release();
}

PyResult<Dtype> dtype_from_numpy(PyObject* descr_obj) {
  if (!ensure_numpy()) return py_error();
  if (!PyArray_DescrCheck(descr_obj)) {
    return raise_fmt(PyExc_TypeError, "expected a numpy.dtype, got {}", Py_TYPE(descr_obj)->tp_name);
  }
  PyArray_Descr* descr = as_descr(descr_obj);

  // 1-2. The sub-array shape.
  Dtype::Shape shape;
  // Borrowed, like the sub-array's base below: `descr_obj` keeps both alive during the call.
  PyArray_Descr* base = descr;
  if (PyDataType_HASSUBARRAY(descr)) {
    PyArray_ArrayDescr* sub = PyDataType_SUBARRAY(descr);
    base = sub->base;
    PyObject* dims = sub->shape;
    // NumPy keeps the shape as a tuple; an int is accepted as a 1-tuple.
    PyRef seq = PyRef::steal(PyTuple_Check(dims) ? (Py_INCREF(dims), dims) : PyTuple_Pack(1, dims));
    if (!seq) return py_error();
    const Py_ssize_t ndim = PyTuple_GET_SIZE(seq.get());
    if (ndim > static_cast<Py_ssize_t>(Dtype::kMaxShapeDims)) {
      return raise_fmt(PyExc_ValueError, "Unsupported dtype: too many dimensions: {}", ndim);
    }
    for (Py_ssize_t i = 0; i < ndim; ++i) {
      const long long d = PyLong_AsLongLong(PyTuple_GET_ITEM(seq.get(), i));
      if (d == -1 && PyErr_Occurred()) return py_error();
      // Zero is accepted as a dimension. A value such as 70000 is refused because the cast below
      // would make it 4464.
      if (d < 0 || static_cast<unsigned long long>(d) > kMaxU16) {
        return raise_fmt(PyExc_ValueError, "Unsupported dtype: sub-array dimension {} exceeds the maximum supported {}",
                         d, kMaxU16);
      }
      shape.push_back(static_cast<std::uint16_t>(d));
    }
  }
  // 3-4. Item size and alignment of the whole element.
  const npy_intp itemsize = PyDataType_ELSIZE(descr);
  if (itemsize < 0 || static_cast<std::uint64_t>(itemsize) > kMaxU16) {
    return raise_fmt(PyExc_ValueError, "Unsupported dtype: itemsize {} exceeds the maximum supported {}", itemsize,
                     kMaxU16);
  }
  const npy_intp align = PyDataType_ALIGNMENT(descr);
  if (align <= 0) return raise_fmt(PyExc_ValueError, "Unsupported dtype: invalid alignment {}", align);
  auto alignment = Alignment::from(static_cast<std::uint64_t>(align));
  if (!alignment) return raise_fmt(PyExc_ValueError, "Unsupported dtype: invalid alignment {}", align);

  // 5-7. The base: a struct, or a scalar kind with the sub-array shape.
  if (PyDataType_HASFIELDS(base)) {
    // Fields recurse; NumPy bounds nothing, so deep nesting must end in RecursionError, not a crash.
    if (Py_EnterRecursiveCall(" while converting a NumPy dtype")) return py_error();
    auto made = struct_from_fields(base, shape.span(), static_cast<std::uint16_t>(itemsize), *alignment);
    Py_LeaveRecursiveCall();
    return made;
  }
  // The base is matched by the size of one scalar, so the shape can be applied only afterwards. A
  // struct receives its shape at construction instead.
  auto scalar = scalar_from_kind(base);
  if (!scalar) return py_error();
  if (auto s = scalar->set_shape(shape.span()); !s) {
    return raise_fmt(PyExc_ValueError, "Unsupported dtype shape: {}", s.error().message());
  }
  return std::move(*scalar);
}

bool has_non_native_byte_order(PyObject* descr) { return non_native(as_descr(descr)); }

PyObject* native_byte_order(PyObject* descr) {
  if (!ensure_numpy()) return nullptr;
  // Returns a new descriptor and leaves `descr` itself unchanged.
  return reinterpret_cast<PyObject*>(PyArray_DescrNewByteorder(as_descr(descr), NPY_NATIVE));
}

}  // namespace kol::py
