/*
 * Converts a Python sequence of array-likes and joins the items into one lazy node, along an
 * existing dim or a new one. A shared step extracts and converts the arguments and proves the list
 * non-empty and of one rank; each body then normalizes `dim` against the rank that suits it. The
 * core node takes over the arrays, while the first Python object is kept as the source for
 * wrapping the result. A list of one item can take a shorter path.
 */
#include "py/ops/shape/join.h"

#include <utility>
#include <vector>

#include "kol/ops/shape/insert_dim.h"
#include "kol/ops/shape/join.h"
#include "py/array/array.h"
#include "py/ops/shape/common.h"
#include "py/util/sequence.h"

namespace kol::py::ops::shape {

namespace {

using storage::ArrayStorageAny;

// `objects` and `arrays` run in parallel: entry i of both is the same item. The bodies move
// `arrays` into the core node but still need `objects` afterwards, to wrap or return the first
// item.
struct JoinArgs {
  std::vector<PyRef> objects;  // the items as `kol.Array` objects, in order
  std::vector<kol::array::Array> arrays;
  // Still as given, possibly negative; each body normalizes it against a different rank.
  std::int32_t dim = 0;
  std::size_t ndim = 0;
};

// The steps both joins share: `arrays` and `dim` extracted, every item converted as `asarray`
// converts it, then a non-empty list of one rank.
PyResult<JoinArgs> join_args(std::span<PyObject* const> slots) {
  auto items = noted("arrays", extract_objects(slots[0]));
  if (!items) return py_error();
  JoinArgs a;
  // A null slot means the argument was left out, and 0 stands. None gets no such treatment here:
  // it goes to the int conversion.
  if (slots[1] != nullptr) {
    auto dim = extract_int_argument<std::int32_t>(slots[1], "dim");
    if (!dim) return py_error();
    a.dim = *dim;
  }
  for (const PyRef& item : *items) {
    PyRef object = source_array(item.get(), nullptr);
    if (!object) return py_error();
    // Has to precede the move below, which takes the reference out of `object`.
    a.arrays.push_back(py::array::storage_of(object.get()));
    a.objects.push_back(std::move(object));
  }
  // Guards the calls to front() here and in both bodies, which are undefined on an empty vector.
  if (a.arrays.empty()) return raise(PyExc_ValueError, "arrays must contain at least one array");
  a.ndim = a.arrays.front().shape().size();
  for (const kol::array::Array& x : a.arrays) {
    if (x.shape().size() != a.ndim) return raise(PyExc_ValueError, "All arrays must have the same number of dimensions");
  }
  return a;
}

PyObject* concatenate_body(std::span<PyObject* const> slots) {
  auto a = join_args(slots);
  if (!a) return nullptr;
  auto dim = normalize_dim(a->dim, a->ndim);
  if (!dim) return nullptr;
  // Comes after `dim` is normalized, so an invalid `dim` is an error even for a single array.
  if (a->objects.size() == 1) return a->objects.front().release();
  auto view = into_py_result(kol::ops::shape::Concatenate::make(std::move(a->arrays), *dim));
  if (!view) return nullptr;
  return wrap_view(a->objects.front().get(), ArrayStorageAny::make(std::move(*view)));
}

PyObject* stack_body(std::span<PyObject* const> slots) {
  auto a = join_args(slots);
  if (!a) return nullptr;
  // `dim` names a place in the output, which has one dim more than the inputs. For inputs of shape
  // (2, 3), -1 becomes 2, and stacking four of them gives (2, 3, 4).
  auto dim = normalize_dim(a->dim, a->ndim + 1);
  if (!dim) return nullptr;
  PyObject* first = a->objects.front().get();
  // For one array of shape (2, 3), dims 0 and 1 take this branch and dim 2 goes on to Stack. With
  // a single new dim the output position is also the input gap, so no translation is needed.
  if (a->arrays.size() == 1 && *dim < a->ndim) {
    // One array gains a length-1 dim: the plain view for it, unless the new dim goes last.
    auto view = into_py_result(kol::ops::shape::InsertDim::make(a->arrays.front().storage(), *dim));
    if (!view) return nullptr;
    return wrap_view(first, ArrayStorageAny::make(std::move(*view)));
  }
  auto view = into_py_result(kol::ops::shape::Stack::make(std::move(a->arrays), *dim));
  if (!view) return nullptr;
  return wrap_view(first, ArrayStorageAny::make(std::move(*view)));
}

constexpr Param kJoinParams[] = {arg("arrays", type_hint::kArrays), arg_opt("dim", type_hint::kIndex)};

constexpr const char* kConcatenateDoc =
    "concatenate(arrays, dim=0)\n"
    "--\n"
    "\n"
    "Joins arrays end to end along an existing dim, as numpy.concatenate does.\n"
    "\n"
    "`arrays` is a sequence of array-likes (anything asarray accepts). All must have the same\n"
    "dtype (there is no upcasting, unlike NumPy), the same number of dims and identical extents\n"
    "on every dim but `dim`, which may be negative. The result is a lazy view: a read reads only\n"
    "the inputs its region overlaps, each straight into its part of the output. A single array\n"
    "is returned as it is.";

constexpr const char* kStackDoc =
    "stack(arrays, dim=0)\n"
    "--\n"
    "\n"
    "Joins arrays of one shape along a new dim, as numpy.stack does.\n"
    "\n"
    "`arrays` is a sequence of array-likes (anything asarray accepts). All must have identical\n"
    "shapes and the same dtype (there is no upcasting, unlike NumPy). A new dim of length\n"
    "len(arrays) is inserted at position `dim` of the output (-ndim - 1 <= dim <= ndim). The\n"
    "result is a lazy view: a read reads only the inputs its region selects.";

}  // namespace

// Plain OpDef entries, without the method form that a MethodOpDef carries.
constinit const OpDef kConcatenateOp = {{"concatenate", kJoinParams}, kConcatenateDoc, concatenate_body};
constinit const OpDef kStackOp = {{"stack", kJoinParams}, kStackDoc, stack_body};

}  // namespace kol::py::ops::shape
