/*
 * Reads "an int or a tuple of ints" arguments and turns dimension numbers into checked indices.
 * `extract` records which form was given, `into_dim_array` flattens either form into a bounded
 * list, and the normalize functions map negative dims to positions from the front. Failures leave
 * a Python exception set, with the messages built in separate cold functions.
 */
#include "py/util/item_or_tuple.h"

#include "py/util/args.h"
#include "py/util/pyref.h"
#include "py/util/sequence.h"

namespace kol::py {
namespace {

[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_not_int(PyObject* o) {
  // The pending TypeError is replaced by the text below, and the attribute lookup must not start
  // with an exception set.
  PyErr_Clear();
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    text = "?";
  }
  return raise_fmt(PyExc_TypeError, "expected an int, or a tuple of ints, got {}", text);
}

[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_ndim(std::size_t n) {
  return raise_fmt(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", n, NDIM_MAX);
}

[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_dim(std::int32_t dim, std::size_t ndim) {
  return raise_fmt(PyExc_ValueError, "dim {} is out of bounds for array of dimension {}", dim, ndim);
}

}  // namespace

template <ItemOrTupleValue T>
PyResult<ItemOrTuple<T>> ItemOrTuple<T>::extract(PyObject* o) {
  if (PyTuple_Check(o)) {
    // The iteration protocol rather than the tuple's item array: a subclass may override it. No
    // caller takes more than NDIM_MAX values, so reading stops one past that.
    auto items = take_items<T>(o, extract_int<T>, NDIM_MAX);
    if (!items) return py_error();
    return ItemOrTuple(std::move(items->items), items->length);
  }
  auto v = extract_int<T>(o);
  if (!v) {
    // Only a TypeError is reworded; other failures of the conversion keep their own exception.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) return fail_not_int(o);
    return py_error();
  }
  return ItemOrTuple(*v);
}

// An over-long tuple is refused here, not in `extract`, which passes the length on separately for
// this test and its message.
template <ItemOrTupleValue T>
PyResult<DimList<T>> ItemOrTuple<T>::into_dim_array() && {
  if (is_item_) return DimList<T>{item_};
  if (count_ > NDIM_MAX) return fail_ndim(count_);
  return DimList<T>::from(values_);
}

// The member definitions are in this source file, so other files can link only against the types
// instantiated here.
template class ItemOrTuple<std::int32_t>;
template class ItemOrTuple<std::int64_t>;
template class ItemOrTuple<std::uint64_t>;

PyResult<std::size_t> normalize_dim(std::int32_t dim, std::size_t ndim) {
  // Signed 64-bit comparison: exact for every i32 dim against any ndim a caller can pass.
  const auto n = static_cast<std::int64_t>(ndim);
  const std::int64_t d = dim;
  // With ndim 3 the accepted range is -3 to 2: -1 becomes 2, while -4 and 3 fail. With ndim 0
  // every dim is refused.
  if (d < -n || d >= n) return fail_dim(dim, ndim);
  return static_cast<std::size_t>(d < 0 ? d + n : d);
}

// Keeps order and does not look for duplicates: dims (0, -2) with ndim 2 give 0 and 0.
PyResult<DimList<std::size_t>> normalize_dims(std::span<const std::int32_t> dims, std::size_t ndim) {
  if (ndim > NDIM_MAX) return fail_ndim(ndim);
  KOL_ASSERT(dims.size() <= NDIM_MAX, "normalize_dims given {} dims", dims.size());
  DimList<std::size_t> out;
  for (const std::int32_t d : dims) {
    auto v = normalize_dim(d, ndim);
    if (!v) return py_error();
    out.push_back(*v);
  }
  return out;
}

PyResult<std::size_t> normalize_dim_optional(std::optional<std::int32_t> dim, std::size_t ndim) {
  if (dim) return normalize_dim(*dim, ndim);
  // Only a one-dimensional array has an unambiguous default; ndim 0 needs an explicit dim as well,
  // and then fails the range check.
  if (ndim == 1) return 0;
  return raise(PyExc_ValueError, "dim must be specified for arrays with ndim != 1");
}

}  // namespace kol::py
