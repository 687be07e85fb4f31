#include "py/array/numpy_export.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "kol/array/materialize.h"
#include "kol/storage/chain_walk.h"
#include "kol/storage/plain.h"
#include "kol/util/assert.h"
#include "kol/util/checked.h"
#include "py/array/array.h"
#include "py/array/index.h"
#include "py/util/args.h"
#include "py/util/error.h"
#include "py/util/gil.h"
#include "py/util/numpy.h"
#include "py/util/pyref.h"

namespace kol::py::array {
namespace {

// Reads of at most this many bytes from direct memory stay attached: detaching would cost more.
constexpr std::uint64_t kAttachedReadBytes = 4096;

using Shape = InlineVec<std::uint64_t, NDIM_MAX>;
using Order = InlineVec<std::uint8_t, NDIM_MAX>;

std::string list_text(std::span<const std::uint64_t> items) {
  fmt::memory_buffer b;
  format_list(b, items);
  return fmt::to_string(b);
}

std::string shape_text(PyArrayObject* a) {
  fmt::memory_buffer b;
  b.push_back('[');
  for (int d = 0; d < PyArray_NDIM(a); ++d) {
    if (d) fmt::format_to(std::back_inserter(b), ", ");
    fmt::format_to(std::back_inserter(b), "{}", PyArray_DIMS(a)[d]);
  }
  b.push_back(']');
  return fmt::to_string(b);
}

// str() of a NumPy dtype ("float64", "int32", ...); a rendering failure is the caller's error.
PyResult<std::string> descr_text(PyObject* descr) {
  PyRef s = PyRef::steal(PyObject_Str(descr));
  if (!s) return py_error();
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p == nullptr) return py_error();
  return std::string(p, static_cast<std::size_t>(n));
}

// A new, uninitialised NumPy array of `shape` whose memory order is `order` (outermost dim first):
// a C-ordered array of the permuted shape, transposed back. `descr` is borrowed; `itemsize` is
// its item size. Dims that NumPy appends for a sub-array dtype stay innermost. A shape NumPy
// cannot hold is refused before NumPy is asked, with ValueError naming it: NumPy's rule is that
// the nonzero extents times the item size stay within npy_intp, so a zero extent does not let
// the others grow past it.
PyObject* numpy_empty_ordered(PyObject* descr, std::uint64_t itemsize, std::span<const std::uint64_t> shape,
                              std::span<const std::uint8_t> order) {
  const std::size_t n = shape.size();
  KOL_ASSERT(order.size() == n, "layout order of {} dims for a shape of {}", order.size(), n);
  bool identity = true;
  for (std::size_t i = 0; i < n; ++i) {
    KOL_ASSERT(order[i] < n, "layout order entry {} beyond {} dims", order[i], n);
    identity = identity && order[i] == i;
  }
  std::optional<std::uint64_t> bytes = std::max<std::uint64_t>(itemsize, 1);
  for (std::size_t i = 0; i < n && bytes; ++i) {
    if (shape[i] != 0) bytes = checked_mul(*bytes, shape[i]);
  }
  if (!bytes || *bytes > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
    return raise_fmt(PyExc_ValueError, "shape {} with item size {} is too big for a NumPy array", list_text(shape),
                     itemsize),
           nullptr;
  }
  npy_intp dims[NDIM_MAX];
  for (std::size_t i = 0; i < n; ++i) dims[i] = static_cast<npy_intp>(shape[identity ? i : order[i]]);
  Py_INCREF(descr);  // stolen by PyArray_Empty
  PyRef arr = PyRef::steal(
      PyArray_Empty(static_cast<int>(n), dims, reinterpret_cast<PyArray_Descr*>(descr), /*fortran=*/0));
  if (!arr || identity) return arr.release();
  const int total = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr.get()));
  npy_intp perm[NPY_MAXDIMS];
  for (std::size_t j = 0; j < n; ++j) perm[order[j]] = static_cast<npy_intp>(j);
  for (int j = static_cast<int>(n); j < total; ++j) perm[j] = j;
  PyArray_Dims pd{perm, total};
  return PyArray_Transpose(reinterpret_cast<PyArrayObject*>(arr.get()), &pd);
}

// The checks of a caller's destination, in order; ValueError on the first failure.
PyStatus check_out(PyArrayObject* out, PyObject* descr, std::span<const std::uint64_t> out_shape, const Dtype& dtype) {
  if (!PyArray_EquivTypes(PyArray_DESCR(out), reinterpret_cast<PyArray_Descr*>(descr))) {
    KOL_ASSIGN_OR_RETURN(std::string have, descr_text(reinterpret_cast<PyObject*>(PyArray_DESCR(out))));
    KOL_ASSIGN_OR_RETURN(std::string want, descr_text(descr));
    return raise_fmt(PyExc_ValueError, "out has dtype {}, expected {}", have, want);
  }
  bool same_shape = PyArray_NDIM(out) == static_cast<int>(out_shape.size());
  for (std::size_t d = 0; same_shape && d < out_shape.size(); ++d) {
    same_shape = PyArray_DIMS(out)[d] >= 0 && static_cast<std::uint64_t>(PyArray_DIMS(out)[d]) == out_shape[d];
  }
  if (!same_shape) {
    return raise_fmt(PyExc_ValueError, "out has shape {}, expected {}", shape_text(out), list_text(out_shape));
  }
  if (!PyArray_ISWRITEABLE(out)) return raise(PyExc_ValueError, "out is not writeable");
  for (std::uint64_t e : out_shape) {
    if (e == 0) return {};
  }
  const std::uint64_t align = dtype.alignment().get();
  if (reinterpret_cast<std::uintptr_t>(PyArray_DATA(out)) % align != 0) {
    return raise_fmt(PyExc_ValueError, "out array is not aligned to {} bytes", align);
  }
  for (std::size_t d = 0; d < out_shape.size(); ++d) {
    if (out_shape[d] < 2) continue;
    const npy_intp s = PyArray_STRIDES(out)[d];
    if (s < 0) return raise_fmt(PyExc_ValueError, "out array has a negative stride {} on dim {}, unsupported", s, d);
    if (s == 0) {
      return raise_fmt(PyExc_ValueError, "out has a zero stride on dim {}, broadcast views cannot be written into", d);
    }
    if (static_cast<std::uint64_t>(s) % align != 0) {
      return raise_fmt(PyExc_ValueError, "out has stride {} on dim {}, which is not a multiple of the dtype alignment {}",
                       s, d, align);
    }
  }
  return {};
}

// Byte range [lo, hi) touched by a strided box; empty (lo == hi) when an extent is 0.
struct ByteRange {
  std::uintptr_t lo = 0, hi = 0;
  bool overlaps(const ByteRange& o) const { return lo < o.hi && o.lo < hi; }
};

ByteRange plain_bytes(const storage::Plain& p) {
  const auto shape = p.shape();
  std::uintptr_t span = p.dtype().itemsize();
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 0) return {};
    span += static_cast<std::uintptr_t>(shape[d] - 1) * p.strides()[d];
  }
  const auto lo = reinterpret_cast<std::uintptr_t>(p.data());
  return {lo, lo + span};
}

// True when some memory-wrapping leaf of the tree (a `Plain`) shares bytes with `dst`.
bool reads_overlap(const storage::ArrayStorage& root, const ByteRange& dst) {
  bool overlap = false;
  storage::walk_chain(
      root,
      [&](const storage::ArrayStorage& node) {
        const auto* plain = dynamic_cast<const storage::Plain*>(&node);
        overlap = plain != nullptr && plain_bytes(*plain).overlaps(dst);
        return !overlap;
      },
      [](const storage::ArrayStorageAny&) {});
  return overlap;
}

ByteRange out_bytes(PyArrayObject* out, std::uint64_t itemsize) {
  std::uintptr_t span = itemsize;
  for (int d = 0; d < PyArray_NDIM(out); ++d) {
    const npy_intp e = PyArray_DIMS(out)[d];
    if (e == 0) return {};
    const npy_intp s = PyArray_STRIDES(out)[d];
    span += static_cast<std::uintptr_t>(e - 1) * static_cast<std::uintptr_t>(s < 0 ? -s : s);
  }
  const auto lo = reinterpret_cast<std::uintptr_t>(PyArray_DATA(out));
  return {lo, lo + span};
}

}  // namespace

PyObject* numpy_read(PyObject* self, PyObject* index, PyObject* out_obj) {
  Array* a = as_array(self);
  const kol::array::Array& arr = a->storage;
  const storage::ArrayStorageAny& src = arr.storage();
  const std::span<const std::uint64_t> shape = arr.shape();
  const std::size_t ndim = shape.size();

  IndexPlan plan;
  if (!parse_index(index, shape, plan)) return nullptr;
  if (!ensure_numpy()) return nullptr;

  const Dtype& dtype = arr.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  const Shape out_shape = plan.out_shape();
  // Output dim of each kept array dim.
  std::uint8_t out_dim[NDIM_MAX] = {};
  for (std::size_t d = 0, k = 0; d < ndim; ++d) {
    if (!plan.removed[d]) out_dim[d] = static_cast<std::uint8_t>(k++);
  }
  // The storage's preferred memory order over the output dims.
  Order order;
  for (std::uint8_t d : src.spec().layout_order()) {
    if (!plan.removed[d]) order.push_back(out_dim[d]);
  }

  PyRef descr = PyRef::steal(a->numpy_dtype());
  if (!descr) return nullptr;
  PyRef result;
  auto* out = reinterpret_cast<PyArrayObject*>(out_obj);
  if (out == nullptr) {
    result = PyRef::steal(numpy_empty_ordered(descr.get(), itemsize, out_shape.span(), order.span()));
    if (!result) return nullptr;
  } else {
    if (!check_out(out, descr.get(), out_shape.span(), dtype)) return nullptr;
    result = PyRef::borrow(out_obj);
  }
  auto* dst_arr = reinterpret_cast<PyArrayObject*>(result.get());

  std::uint64_t items = 1;
  for (const IndexRange& r : plan.region) {
    if (r.len() == 0) return result.release();  // nothing to read: no context, no detach
    const auto p = checked_mul(items, r.len());
    if (!p) {
      PyErr_NoMemory();  // more elements than any destination can hold
      return nullptr;
    }
    items = *p;
  }

  if (out != nullptr && reads_overlap(src, out_bytes(out, itemsize))) {
    // The destination shares memory with what the chain reads: evaluate into a fresh array first.
    PyRef tmp = PyRef::steal(numpy_read(self, index, nullptr));
    if (!tmp) return nullptr;
    if (PyArray_CopyInto(out, reinterpret_cast<PyArrayObject*>(tmp.get())) < 0) return nullptr;
    return result.release();
  }

  // Destination strides per array dim, last to first: kept dims take NumPy's stride (negative
  // ones occur only on extents of 0 or 1 and are replaced); removed dims a packed stride.
  storage::Strides strides;
  strides.resize(ndim);
  std::uint64_t span = itemsize;
  for (std::size_t i = ndim; i-- > 0;) {
    npy_intp s = -1;
    if (!plan.removed[i]) s = PyArray_STRIDES(dst_arr)[out_dim[i]];
    if (s >= 0) {
      strides[i] = static_cast<std::size_t>(s);
    } else {
      strides[i] = i + 1 == ndim ? itemsize : plan.region[i + 1].len() * strides[i + 1];
    }
    span += (plan.region[i].len() - 1) * strides[i];
  }
  storage::StridedBuf dst =
      storage::StridedBuf::writable(std::span(static_cast<std::byte*>(PyArray_DATA(dst_arr)), span), strides);

  const auto bytes = checked_mul(items, itemsize);
  const bool attached =
      (src.spec().flags() & storage::SPEC_FLAG_DIRECT) != 0 && bytes.has_value() && *bytes <= kAttachedReadBytes;
  auto read = [&]() -> Status {
    KOL_ASSIGN_OR_RETURN(ContextGuard guard, a->read_ctx());
    // A new array's pages are first touched by this read.
    std::optional<ReadContext::FreshDstScope> fresh;
    if (out == nullptr) fresh.emplace(guard.ctx());
    // Everything read lands in `dst` before the scope ends.
    const ReadContext::ReadScope scope(guard.ctx());
    return kol::array::read_outer(src, plan.region.span(), dst, guard.ctx());
  };
  Status status = attached ? read() : detached(read);
  if (!into_py_result(std::move(status))) return nullptr;
  return result.release();
}

namespace {

constexpr Param kNumpyParams[] = {arg_opt("index"), kwarg_opt("out", "numpy.ndarray | None")};
constexpr Param kArrayProtocolParams[] = {arg_opt("dtype", type_hint::kAny), arg_opt("copy", "bool | None")};

}  // namespace

constinit const Signature kNumpySig{"numpy", kNumpyParams, "numpy.ndarray"};
constinit const Signature kItemSig{"item", {}, type_hint::kAny};
constinit const Signature kArrayProtocolSig{"__array__", kArrayProtocolParams, "numpy.ndarray"};

PyObject* array_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2] = {};
  if (!parse_args(kNumpySig, args, nargs, kwnames, slots)) return nullptr;
  PyObject* index = none_as_null(slots[0]);
  PyObject* out = none_as_null(slots[1]);
  if (out != nullptr) {
    if (!ensure_numpy()) return nullptr;
    if (!PyArray_Check(out)) {
      return noted("out", raise_fmt(PyExc_TypeError, "numpy() argument 'out' must be numpy.ndarray, not {}",
                                    Py_TYPE(out)->tp_name)),
             nullptr;
    }
  }
  return numpy_read(self, index, out);
}

PyObject* array_protocol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2] = {};
  if (!parse_args(kArrayProtocolSig, args, nargs, kwnames, slots)) return nullptr;
  PyObject* dtype = none_as_null(slots[0]);
  if (PyObject* copy = none_as_null(slots[1])) {
    const int copies = PyObject_IsTrue(copy);
    if (copies < 0) return note_argument_error("copy"), nullptr;
    // NumPy's own refusal: a read always makes a new array, so no copy can be avoided.
    if (copies == 0) {
      return raise(PyExc_ValueError, "Unable to avoid copy while creating an array as requested."), nullptr;
    }
  }
  if (!ensure_numpy()) return nullptr;
  PyArray_Descr* descr = nullptr;
  if (dtype != nullptr && PyArray_DescrConverter(dtype, &descr) == NPY_FAIL) {
    return note_argument_error("dtype"), nullptr;
  }
  PyRef descr_ref = PyRef::steal(reinterpret_cast<PyObject*>(descr));
  PyRef data = PyRef::steal(numpy_read(self, nullptr, nullptr));
  if (!data || descr == nullptr) return data.release();
  if (PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(data.get())), descr)) return data.release();
  // NumPy's own cast (unsafe casting, the layout kept), as `numpy().astype(dtype)`.
  return PyObject_CallMethod(data.get(), "astype", "O", descr_ref.get());
}

PyObject* array_item(PyObject* self) {
  const std::size_t ndim = storage_of(self).shape().size();
  if (ndim != 0) {
    return raise_fmt(PyExc_ValueError, "item() requires a zero-dimensional array, got an array with ndim {}", ndim),
           nullptr;
  }
  PyRef data = PyRef::steal(numpy_read(self, nullptr, nullptr));
  if (!data) return nullptr;
  return PyObject_CallMethod(data.get(), "item", nullptr);
}

PyObject* array_subscript(PyObject* self, PyObject* index) noexcept {
  return barrier([&] { return numpy_read(self, index, nullptr); });
}

}  // namespace kol::py::array
