/*
 * Turns a Python index object into one half-open range per dim, plus a mark on the dims an integer
 * selects. The work takes two passes: each item is first classified without regard to the shape,
 * then the items are laid over the dims in order and checked against the extents. The passes
 * cannot be merged, since the width of an ellipsis depends on how many other items there are,
 * including those after it. Slice items borrow from the index object, which must outlive the
 * parse.
 */
#include "py/array/index.h"

#include <string>

#include "kol/ops/shape/slice.h"
#include "py/util/numpy.h"
#include "py/util/pyref.h"

namespace kol::py::array {
namespace {

constexpr const char* kBadItem = "only integers, slices (`:`), and ellipsis (`...`) are valid indices";

using kol::ops::shape::wrap_position;

}  // namespace

PyResult<IndexItem> parse_index_item(PyObject* o) {
  if (o == Py_Ellipsis) return IndexItem{IndexItem::Kind::Ellipsis};
  if (PySlice_Check(o)) return IndexItem{IndexItem::Kind::Slice, 0, o};
  // Python's bool is a subclass of int, so without this test True would pass the conversion below
  // as index 1.
  if (PyBool_Check(o)) return raise(PyExc_TypeError, kBadItem);
  // Exact Python ints skip the NumPy check, so plain integer indexing does not need NumPy loaded
  // here.
  if (!PyLong_CheckExact(o)) {
    // NumPy's bool scalar, whose type the API table holds.
    if (!ensure_numpy()) return py_error();
    if (PyArray_IsScalar(o, Bool)) return raise(PyExc_TypeError, kBadItem);
  }
  PyRef as_int = PyRef::steal(PyNumber_Index(o));
  if (as_int) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
    // -1 is both a valid index and the error return, so only a pending exception tells them apart.
    // Overflow sets the flag without an exception: 2^63 ends up in the refusal below.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return IndexItem{IndexItem::Kind::Int, v};
  }
  // Whatever the conversion raised, even from an object's own `__index__`, is replaced by the one
  // TypeError.
  PyErr_Clear();
  return raise(PyExc_TypeError, kBadItem);
}

// For shape (4, 6, 5) and index [1, 2:5] the region is [1, 2), [2, 5), [0, 5) with dim 0 removed,
// giving (3, 5). An empty slice keeps its dim, with extent 0.
InlineVec<std::uint64_t, NDIM_MAX> IndexPlan::out_shape() const {
  InlineVec<std::uint64_t, NDIM_MAX> s;
  for (std::size_t d = 0; d < region.size(); ++d) {
    if (!removed[d]) s.push_back(region[d].len());
  }
  return s;
}

PyStatus parse_index(PyObject* index, std::span<const std::uint64_t> shape, IndexPlan& plan, SliceStart start_rule) {
  const std::size_t ndim = shape.size();
  InlineVec<IndexItem, NDIM_MAX> items;
  if (index != nullptr) {
    if (PyTuple_Check(index)) {
      const Py_ssize_t n = PyTuple_GET_SIZE(index);
      // `items` has room for NDIM_MAX entries, so the count is checked before any push. An
      // ellipsis counts here, unlike in the check against `ndim` below.
      if (n > static_cast<Py_ssize_t>(NDIM_MAX)) {
        return raise_fmt(PyExc_IndexError, "too many indices for array: array is {}-dimensional, but {} were indexed",
                         ndim, n);
      }
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyResult<IndexItem> item = parse_index_item(PyTuple_GET_ITEM(index, i));
        if (!item) return py_error();
        items.push_back(*item);
      }
    } else {
      PyResult<IndexItem> item = parse_index_item(index);
      if (!item) return py_error();
      items.push_back(*item);
    }
  }
  std::size_t ellipses = 0;
  for (const IndexItem& it : items) ellipses += it.kind == IndexItem::Kind::Ellipsis;
  if (ellipses > 1) return raise(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
  const std::size_t explicit_items = items.size() - ellipses;
  // Past this check `ndim - explicit_items` cannot wrap around and `shape[d]` stays in range in
  // the loop below.
  if (explicit_items > ndim) {
    return raise_fmt(PyExc_IndexError, "too many indices for array: array is {}-dimensional, but {} were indexed",
                     ndim, explicit_items);
  }

  plan.region.clear();
  plan.removed.fill(false);
  std::size_t d = 0;
  for (const IndexItem& it : items) {
    switch (it.kind) {
      case IndexItem::Kind::Int: {
        const std::uint64_t size = shape[d];
        const std::optional<std::uint64_t> p = wrap_position(it.value, size);
        // With size 5, -1 becomes 4 and the range [4, 5), while 5 is refused. A dim of extent 0
        // refuses every integer.
        if (!p || *p >= size) {
          return raise_fmt(PyExc_IndexError, "index {} is out of bounds for dim {} with size {}", it.value, d, size);
        }
        plan.region.push_back(IndexRange{*p, *p + 1});
        plan.removed[d] = true;
        ++d;
        break;
      }
      case IndexItem::Kind::Slice: {
        const std::uint64_t size = shape[d];
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(it.slice, &start, &stop, &step) < 0) return py_error();
        // Checked before start and stop are used, because the defaults for absent bounds depend on
        // the sign of the step. A step of 0 has already failed in the unpacking.
        if (step != 1) return raise(PyExc_ValueError, "slice step must be 1");
        // An absent stop (unpacked as the largest index) means the whole dim; it is shown as the
        // extent, which need not fit the signed index type.
        const bool open_stop = stop == PY_SSIZE_T_MAX;
        const auto stop_shown = [&] { return open_stop ? std::to_string(size) : std::to_string(stop); };
        const std::optional<std::uint64_t> s0 = wrap_position(start, size);
        const bool start_ok = s0 && (start_rule == SliceStart::InsideDim ? *s0 < size : *s0 <= size);
        if (!start_ok) {
          return raise_fmt(PyExc_IndexError, "slice start {} is out of bounds for dim {} with size {}", start, d,
                           size);
        }
        const std::optional<std::uint64_t> s1 = open_stop ? size : wrap_position(stop, size);
        // A stop may equal the extent but not pass it: unlike NumPy, which clips, 0:9 on a dim of
        // 5 is an error. There, -3:-1 gives [2, 4).
        if (!s1 || *s1 > size) {
          return raise_fmt(PyExc_IndexError, "slice stop {} is out of bounds for dim {} with size {}", stop_shown(), d,
                           size);
        }
        // Compared after wrapping, but reported as written: 4:-3 on a dim of 5 fails as 4 against
        // 2. Equal bounds pass and give an empty range.
        if (*s1 < *s0) {
          return raise_fmt(PyExc_IndexError, "slice start {} must be <= stop {} for dim {}", start, stop_shown(), d);
        }
        plan.region.push_back(IndexRange{*s0, *s1});
        ++d;
        break;
      }
      case IndexItem::Kind::Ellipsis:
        // With 4 dims and the index (0, ..., 1:2) the ellipsis covers 2 dims; when explicit items
        // name every dim it covers none.
        for (std::size_t k = 0; k < ndim - explicit_items; ++k, ++d) plan.region.push_back(IndexRange{0, shape[d]});
        break;
    }
  }
  // Dims after the last item are taken whole, so a null index or an empty tuple selects the entire
  // array. After an ellipsis nothing is left to add.
  for (; d < ndim; ++d) plan.region.push_back(IndexRange{0, shape[d]});
  return {};
}

}  // namespace kol::py::array
