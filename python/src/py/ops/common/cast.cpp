#include "py/ops/common/cast.h"

#include <utility>

#include "kol/ops/cast/cast.h"
#include "py/array/array.h"
#include "py/util/args.h"
#include "py/util/dtype.h"
#include "py/util/numpy.h"

namespace kol::py::ops::common {
namespace {

// A `dtype` argument: the NumPy dtype object made by NumPy's dtype constructor (its errors raised
// unchanged), in native byte order (a result always holds native values, and the object cached
// with it must say so), and its core dtype. None is refused here, not taken as NumPy's default
// (callers for which None means no cast never pass it).
struct TargetDtype {
  PyRef descr;
  Dtype dtype;
};

PyResult<TargetDtype> target_dtype(PyObject* obj) {
  if (obj == Py_None) return raise(PyExc_TypeError, "dtype must be a dtype-like object, not None");
  if (!ensure_numpy()) return py_error();
  PyArray_Descr* descr = nullptr;
  if (PyArray_DescrConverter(obj, &descr) != NPY_SUCCEED) return py_error();
  PyRef owned = PyRef::steal(reinterpret_cast<PyObject*>(descr));
  auto dtype = dtype_from_numpy(owned.get());
  if (!dtype) return py_error();
  if (has_non_native_byte_order(owned.get())) {
    owned = PyRef::steal(native_byte_order(owned.get()));
    if (!owned) return py_error();
  }
  return TargetDtype{std::move(owned), std::move(*dtype)};
}

}  // namespace

PyResult<storage::ArrayStorageAny> cast_impl(storage::ArrayStorageAny array, const Dtype& dtype) {
  if (array.dtype() == dtype) return array;
  if (dtype.is_plain_scalar()) {
    // make_cast refuses non-plain sources and the pairs without a node.
    if (auto cast = kol::ops::cast::make_cast(array, dtype.scalar_kind())) return std::move(*cast);
  }
  return raise_fmt(PyExc_TypeError, "Unsupported cast from {} to {}", array.dtype(), dtype);
}

PyObject* cast_object(PyObject* source, PyObject* dtype) {
  auto target = noted("dtype", target_dtype(dtype));
  if (!target) return nullptr;
  auto cast = cast_impl(py::array::storage_of(source).storage(), target->dtype);
  if (!cast) return nullptr;
  return py::array::wrap(kol::array::Array(std::move(*cast)), target->descr.get());
}

}  // namespace kol::py::ops::common
