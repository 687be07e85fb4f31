/*
 * Builds lazy nodes that select a region by a basic index, reverse dims, or replicate elements
 * along one dim. Each body parses its arguments, converts the array, resolves dims against its
 * rank and wraps the new node with the source object. Slicing can chain two nodes, one to cut the
 * ranges and one to drop the dims indexed by an int. Tiling and repeating share one template body
 * and differ only in the node type they build.
 */
#include "py/ops/shape/slice.h"

#include <optional>
#include <utility>

#include "kol/ops/shape/flip.h"
#include "kol/ops/shape/remove_dim.h"
#include "kol/ops/shape/slice.h"
#include "kol/ops/shape/tile.h"
#include "py/array/array.h"
#include "py/array/index.h"
#include "py/ops/shape/common.h"

namespace kol::py::ops::shape {

namespace {

using storage::ArrayStorageAny;

// The reference leads into the array object that `source` keeps alive, so it must not be used once
// `source` has given up that object.
const ArrayStorageAny& storage_handle(const PyRef& source) { return py::array::storage_of(source.get()).storage(); }

// Converts the array before looking at the index, the reverse of the other bodies here, because an
// index can only be parsed against a known shape.
PyObject* slice_body(std::span<PyObject* const> slots) {
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  const ArrayStorageAny& operand = storage_handle(source);
  py::array::IndexPlan plan;
  // Fills `plan` with a range and a removed flag for each dim. With UpToExtent a range may start
  // at the dim's length: on shape (3,), slice(3, None) gives an empty dim instead of an error.
  if (!py::array::parse_index(slots[1], operand.shape(), plan, py::array::SliceStart::UpToExtent)) return nullptr;

  InlineVec<kol::ops::shape::DimSlice, NDIM_MAX> slices;
  DimList<std::size_t> removed;
  for (std::size_t d = 0; d < plan.region.size(); ++d) {
    // A dim indexed by an int is cut like the others and only dropped later. For shape (3, 4) and
    // (Ellipsis, 2) the ranges are [0, 3) and [2, 3), and dim 1 is noted as removed.
    slices.push_back({plan.region[d].begin, plan.region[d].end, 1});
    if (plan.removed[d]) removed.push_back(d);
  }
  // There is no shortcut for an index that selects everything: it goes through Slice too.
  auto view = into_py_result(kol::ops::shape::Slice::make(operand, slices.span()));
  if (!view) return nullptr;
  ArrayStorageAny result = ArrayStorageAny::make(std::move(*view));
  // Slicing keeps the rank, so the dim numbers collected from the input still fit its result. In
  // the example above, (3, 1) loses dim 1 and becomes (3,). Removal is a single step because
  // dropping dims one by one would shift the later numbers.
  if (!removed.empty()) {
    // `result` is moved from here and gets a new value only on success; the failure path returns
    // without touching it.
    auto dropped = into_py_result(kol::ops::shape::RemoveDim::make(std::move(result), removed.span()));
    if (!dropped) return nullptr;
    result = ArrayStorageAny::make(std::move(*dropped));
  }
  return wrap_view(source.get(), std::move(result));
}

PyObject* flip_body(std::span<PyObject* const> slots) {
  // Left empty when `dim` is omitted or None, which means every dim. An empty tuple is different:
  // it is a given list that names no dim.
  std::optional<ItemOrTuple<std::int32_t>> given;
  if (PyObject* dim = none_as_null(slots[1])) {
    auto d = extract_argument<std::int32_t>(dim, "dim");
    if (!d) return nullptr;
    given = std::move(*d);
  }
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  const ArrayStorageAny& operand = storage_handle(source);
  const std::size_t ndim = operand.ndim();
  DimList<std::size_t> dims;
  if (!given) {
    // A 0-d input adds nothing here, so it ends at the empty test below.
    for (std::size_t d = 0; d < ndim; ++d) dims.push_back(d);
  } else {
    auto list = std::move(*given).into_dim_array();
    if (!list) return nullptr;
    // Maps negative dims to real ones: for rank 3, -1 becomes 2.
    auto normalized = normalize_dims(list->span(), ndim);
    if (!normalized) return nullptr;
    dims = *normalized;
  }
  // Reached with no dims by a 0-d input or an empty tuple; reversing nothing is the identity, so
  // the source is handed back with its reference.
  if (dims.empty()) return source.release();
  auto view = into_py_result(kol::ops::shape::Flip::make(operand, dims.span()));
  if (!view) return nullptr;
  return wrap_view(source.get(), ArrayStorageAny::make(std::move(*view)));
}

// tile and repeat: the same arguments and checks, another node.
template <class Node>
PyObject* repeated_body(std::span<PyObject* const> slots) {
  // Parsed as unsigned, so a negative count is refused before the array is converted, while 0
  // passes.
  auto repeats = extract_int_argument<std::uint64_t>(slots[1], "repeats");
  if (!repeats) return nullptr;
  std::optional<std::int32_t> dim;
  if (PyObject* d = none_as_null(slots[2])) {
    auto v = extract_int_argument<std::int32_t>(d, "dim");
    if (!v) return nullptr;
    dim = *v;
  }
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  const ArrayStorageAny& operand = storage_handle(source);
  // Resolved before the shortcut for a count of 1, so a `dim` out of range is an error even when
  // nothing would be repeated. A missing `dim` is passed on as an empty optional, since what it
  // means depends on the rank.
  auto axis = normalize_dim_optional(dim, operand.ndim());
  if (!axis) return nullptr;
  // Only 1 is the identity. A count of 0 still builds a node, whose extent on the axis is 0.
  if (*repeats == 1) return source.release();
  // Needs a node type whose make takes the operand, the count and the axis. For shape (2, 3),
  // count 2 and axis 1, Tile and Repeat both give (2, 6); they differ in the order of the
  // elements.
  auto view = into_py_result(Node::make(operand, *repeats, *axis));
  if (!view) return nullptr;
  return wrap_view(source.get(), ArrayStorageAny::make(std::move(*view)));
}

constexpr Param kSliceParams[] = {arg("array"), arg("index")};
constexpr Param kFlipParams[] = {arg("array"), arg_opt("dim", type_hint::kIndicesOrNone)};
// The order here fixes the slots that the template body reads: array 0, `repeats` 1, `dim` 2.
constexpr Param kRepeatedParams[] = {arg("array"), arg("repeats", type_hint::kIndex), arg_opt("dim", type_hint::kIndexOrNone)};
constexpr Param kIndexMethodParams[] = {arg("index")};
constexpr Param kDimMethodParams[] = {arg_opt("dim", type_hint::kIndicesOrNone)};
// The same list without the array, which a method receives as `self`.
constexpr Param kRepeatedMethodParams[] = {arg("repeats", type_hint::kIndex), arg_opt("dim", type_hint::kIndexOrNone)};
constexpr std::uint8_t kSecondSlot[] = {1};
// Entry i is the body slot of the method's i-th parameter, so this must stay in step with the
// method's parameter list: `repeats` goes to 1 and `dim` to 2.
constexpr std::uint8_t kSecondAndThirdSlots[] = {1, 2};

constexpr MethodForm kSliceMethod = {
    {"slice", kIndexMethodParams},
    kSecondSlot,
    "slice($self, index)\n--\n\n"
    "Selects a basic index (ints, slices of step 1, one ellipsis) as a lazy view. See [`kol.slice()`][kol.slice].",
};

constexpr MethodForm kFlipMethod = {
    {"flip", kDimMethodParams},
    kSecondSlot,
    "flip($self, dim=None)\n--\n\n"
    "Reverses the order of elements along the given dims (all by default), lazily. See [`kol.flip()`][kol.flip].",
};

constexpr MethodForm kTileMethod = {
    {"tile", kRepeatedMethodParams},
    kSecondAndThirdSlots,
    "tile($self, repeats, dim=None)\n--\n\n"
    "Replicates the whole array `repeats` times along one dim, lazily. See [`kol.tile()`][kol.tile].",
};

constexpr MethodForm kRepeatMethod = {
    {"repeat", kRepeatedMethodParams},
    kSecondAndThirdSlots,
    "repeat($self, repeats, dim=None)\n--\n\n"
    "Repeats each element `repeats` times along one dim, lazily. See [`kol.repeat()`][kol.repeat].",
};

constexpr const char* kSliceDoc =
    "slice(array, index)\n"
    "--\n"
    "\n"
    "Selects part of an array with a basic index, as a lazy view.\n"
    "\n"
    "`index` takes the forms of a[index]: an int selects one position and removes its dim, a\n"
    "slice of step 1 selects a range and keeps its dim, one Ellipsis stands for as many whole\n"
    "dims as needed, and missing trailing dims are taken whole; a tuple combines them. Negative\n"
    "positions count from the end. Unlike a[index], which reads into NumPy, a slice may start at\n"
    "the dim's length (giving an empty dim). Nothing is read or copied: reading the result reads\n"
    "only the selected region of `array`.\n"
    "\n"
    "Example: for an array of shape (3, 4), slice(a, (Ellipsis, 2)) has shape (3,) and shows\n"
    "column 2; slice(a, (slice(0, 2), slice(1, 3))) has shape (2, 2).";

constexpr const char* kFlipDoc =
    "flip(array, dim=None)\n"
    "--\n"
    "\n"
    "Reverses the order of elements along the given dims, as numpy.flip does.\n"
    "\n"
    "`dim` is None (every dim), an int or a tuple of ints; negative dims count from the end and\n"
    "a dim may be named once. The result is a lazy view of the same shape and dtype: a read\n"
    "reads the mirrored region of `array` once. With no dim to reverse, `array` itself is\n"
    "returned.";

constexpr const char* kTileDoc =
    "tile(array, repeats, dim=None)\n"
    "--\n"
    "\n"
    "Replicates the array along a single dim.\n"
    "\n"
    "The output shape equals the input's except that the extent on `dim` is multiplied by\n"
    "`repeats`; element i along the output dim comes from input element i mod shape[dim], so the\n"
    "whole sequence repeats (unlike `repeat`, which repeats each element). For an input dim of\n"
    "length 1, `broadcast` is the zero-cost alternative. Unlike numpy.tile, only one integer\n"
    "`repeats` along one dim is taken and no leading dims are added. The result is a lazy view.\n"
    "\n"
    "Args:\n"
    "    array: the input array (anything asarray accepts).\n"
    "    repeats: the number of copies, non-negative.\n"
    "    dim: the dim to replicate, -ndim <= dim < ndim; None only for a 1-D input.\n"
    "\n"
    "Returns:\n"
    "    A kol.Array; `array` itself when repeats is 1.\n"
    "\n"
    "Examples:\n"
    "    tile([1, 2, 3], 2)                    -> [1, 2, 3, 1, 2, 3]\n"
    "    tile([[1, 2], [3, 4]], 2, dim=0)      -> [[1, 2], [3, 4], [1, 2], [3, 4]]\n"
    "    tile([[1, 2], [3, 4]], 2, dim=1)      -> [[1, 2, 1, 2], [3, 4, 3, 4]]\n"
    "    tile([1, 2, 3], 0)                    -> [] (shape (0,))";

constexpr const char* kRepeatDoc =
    "repeat(array, repeats, dim=None)\n"
    "--\n"
    "\n"
    "Repeats each element along the given dim.\n"
    "\n"
    "Every element along `dim` is replicated `repeats` times; only the extent on `dim` changes,\n"
    "from n to n * repeats. repeats 0 gives an empty output, as in NumPy, and repeats 1 is the\n"
    "identity. On (a, b, c) with repeats 2, repeat gives (a, a, b, b, c, c) where tile gives\n"
    "(a, b, c, a, b, c). The output dtype equals the input's; the result is a lazy view.\n"
    "\n"
    "Args:\n"
    "    array: the input array (anything asarray accepts).\n"
    "    repeats: the number of copies of each element, non-negative.\n"
    "    dim: the dim along which to repeat, negative values counting from the end. None means\n"
    "        dim 0 for a 1-D input and is not supported otherwise (unlike numpy.repeat, which\n"
    "        flattens).\n"
    "\n"
    "Returns:\n"
    "    A kol.Array; `array` itself when repeats is 1.\n"
    "\n"
    "Examples:\n"
    "    repeat([1, 2, 3], 2)                  -> [1, 1, 2, 2, 3, 3]\n"
    "    repeat([[1, 2], [3, 4]], 2, dim=0)    -> [[1, 2], [1, 2], [3, 4], [3, 4]]\n"
    "    repeat([[1, 2], [3, 4]], 2, dim=-1)   -> [[1, 1, 2, 2], [3, 3, 4, 4]]\n"
    "    repeat([1, 2, 3], 0)                  -> [] (shape (0,))";

}  // namespace

// Each entry joins a signature, a docstring, a body and a method form. Function and method run the
// same body, so a change to a body affects both.
constinit const MethodOpDef kSliceOp = {{"slice", kSliceParams}, kSliceDoc, slice_body, &kSliceMethod};
constinit const MethodOpDef kFlipOp = {{"flip", kFlipParams}, kFlipDoc, flip_body, &kFlipMethod};
// Naming the node type here instantiates the template into an ordinary function, which the entry
// stores like the other bodies.
constinit const MethodOpDef kTileOp = {{"tile", kRepeatedParams}, kTileDoc, repeated_body<kol::ops::shape::Tile>,
                                 &kTileMethod};
constinit const MethodOpDef kRepeatOp = {{"repeat", kRepeatedParams}, kRepeatDoc, repeated_body<kol::ops::shape::Repeat>,
                                   &kRepeatMethod};

}  // namespace kol::py::ops::shape
