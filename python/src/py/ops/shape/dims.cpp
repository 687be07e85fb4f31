/*
 * Builds the lazy views that remove, reorder, roll or reshape an array's dims. Index arguments are
 * converted before the source array is made, and dims are normalised after it, since that needs
 * its rank. `remove_dims`, `permute` and `reshape_to` do the shared work, and the bodies above the
 * parameter tables feed them. When the dims or shape come out unchanged, or a shift is 0, the
 * source object itself is returned; otherwise a view is built over its storage and wrapped with
 * its dtype object. A null return means failure at some step. The definitions at the end tie each
 * body to its parameters, doc text and method form.
 */
#include "py/ops/shape/dims.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kol/ops/shape/permute_dims.h"
#include "kol/ops/shape/remove_dim.h"
#include "kol/ops/shape/reshape.h"
#include "kol/ops/shape/roll.h"
#include "py/array/array.h"
#include "py/ops/shape/common.h"
#include "py/util/sequence.h"

namespace kol::py::ops::shape {

namespace {

using storage::ArrayStorageAny;

// The reference is borrowed from the array object that `source` holds, so `source` has to keep
// that object alive for as long as the storage or its shape span is in use.
const ArrayStorageAny& storage_of(const PyRef& source) { return py::array::storage_of(source.get()).storage(); }

// The last step for views whose `make` can refuse its arguments: a refusal becomes a null return
// here, before the source's dtype object is asked for. `source` is only borrowed, so the caller's
// reference is still dropped as usual.
template <class View>
PyObject* wrap_new_view(const PyRef& source, Result<View> view) {
  auto v = into_py_result(std::move(view));
  if (!v) return nullptr;
  return wrap_view(source.get(), ArrayStorageAny::make(std::move(*v)));
}

// remove_dim once its arguments are converted.
PyObject* remove_dims(PyRef source, ItemOrTuple<std::int32_t> dim) {
  // A single int and a tuple become the same kind of list here, so the steps below need no
  // separate case for `dim=1` and `dim=(1,)`.
  auto given = std::move(dim).into_dim_array();
  if (!given) return nullptr;
  const ArrayStorageAny& operand = storage_of(source);
  // Negative dims need the rank, which is why this waits for the source: with three dims, (0, -1)
  // becomes (0, 2).
  auto dims = normalize_dims(given->span(), operand.ndim());
  if (!dims) return nullptr;
  // Reached with an empty tuple, or from a squeeze that found no length-1 dim. The reference
  // passes to the caller and no view is stacked on the array.
  if (dims->empty()) return source.release();
  return wrap_new_view(source, kol::ops::shape::RemoveDim::make(operand, dims->span()));
}

// `dim` is converted before the array, so a bad `dim` fails without the work of turning some other
// value into an array first.
PyObject* remove_dim_body(std::span<PyObject* const> slots) {
  auto dim = extract_argument<std::int32_t>(slots[1], "dim");
  if (!dim) return nullptr;
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  return remove_dims(std::move(source), std::move(*dim));
}

// Both forms end in `remove_dims`. A given `dim` is handed on as it is, with the same checks as
// remove_dim; a missing one is replaced by a tuple that can only be worked out once the source's
// shape is known.
PyObject* squeeze_body(std::span<PyObject* const> slots) {
  std::optional<ItemOrTuple<std::int32_t>> dim;
  // An explicit None counts as a `dim` left out.
  if (PyObject* given = none_as_null(slots[1])) {
    auto d = extract_argument<std::int32_t>(given, "dim");
    if (!d) return nullptr;
    dim = std::move(*d);
  }
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  if (!dim) {
    // For shape (1, 2, 1) this collects 0 and 2. For shape (2, 3), or for an array with no dims,
    // it stays empty and `remove_dims` returns the source itself.
    std::vector<std::int32_t> ones;
    const std::span<const std::uint64_t> shape = storage_of(source).shape();
    for (std::size_t d = 0; d < shape.size(); ++d) {
      if (shape[d] == 1) ones.push_back(static_cast<std::int32_t>(d));
    }
    dim = ItemOrTuple<std::int32_t>::tuple(std::move(ones));
  }
  return remove_dims(std::move(source), std::move(*dim));
}

// permute_dims with the permutation normalised (of any length; PermuteDims checks it).
PyObject* permute(PyRef source, std::span<const std::size_t> perm) {
  const ArrayStorageAny& operand = storage_of(source);
  // The length is compared first, so a list that is too short never passes for the identity: (0,
  // 1) on three dims goes on to `PermuteDims::make`, which checks it. An empty permutation of an
  // array with no dims does count as the identity.
  bool identity = perm.size() == operand.ndim();
  for (std::size_t k = 0; identity && k < perm.size(); ++k) identity = perm[k] == k;
  if (identity) return source.release();
  return wrap_new_view(source, kol::ops::shape::PermuteDims::make(operand, perm));
}

// All dims reversed.
PyObject* reverse_dims(PyRef source) {
  std::vector<std::size_t> perm(storage_of(source).ndim());
  // With three dims this gives [2, 1, 0]. With one dim or none the reversed order is the identity,
  // so `permute` returns the source itself.
  for (std::size_t k = 0; k < perm.size(); ++k) perm[k] = perm.size() - 1 - k;
  return permute(std::move(source), perm);
}

// Checks run in a fixed order: the list's types, the array, each entry's range, and last the
// number of entries. An entry out of range is therefore reported ahead of a wrong length.
PyObject* permute_dims_body(std::span<PyObject* const> slots) {
  std::optional<BoundedItems<std::int32_t>> dims;
  if (PyObject* given = none_as_null(slots[1])) {
    // No permutation is longer than NDIM_MAX: a longer list is read one past that and refused.
    auto v = noted("dims", extract_vec<std::int32_t>(given, extract_int<std::int32_t>, NDIM_MAX));
    if (!v) return nullptr;
    dims = std::move(*v);
  }
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  // Leaving out `dims` takes the same path as `T`.
  if (!dims) return reverse_dims(std::move(source));
  const std::size_t n = storage_of(source).ndim();
  std::vector<std::size_t> perm;
  // Only the range of each entry is settled here. Repeated or absent dims pass through, as in (0,
  // 0) on two dims, and are left to `PermuteDims::make`.
  for (const std::int32_t d : dims->items) {
    auto v = normalize_dim(d, n);
    if (!v) return nullptr;
    perm.push_back(*v);
  }
  // Such a list has to stop here because `items` may hold only its beginning. Shorter lists of the
  // wrong length go on to `permute`.
  if (dims->length > NDIM_MAX) {
    return raise_error(kol::ops::shape::PermuteDims::length_error(dims->length, n)), nullptr;
  }
  return permute(std::move(source), perm);
}

// With no dims to convert, the source is made straight away.
PyObject* transpose_body(std::span<PyObject* const> slots) {
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  return reverse_dims(std::move(source));
}

// The two dims are converted in argument order before the array is made, so when both are bad the
// error names `dim0`.
PyObject* swapdims_body(std::span<PyObject* const> slots) {
  auto dim0 = extract_int_argument<std::int32_t>(slots[1], "dim0");
  if (!dim0) return nullptr;
  auto dim1 = extract_int_argument<std::int32_t>(slots[2], "dim1");
  if (!dim1) return nullptr;
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  const std::size_t n = storage_of(source).ndim();
  // Normalising both before the swap makes different spellings of one dim equal: with three dims,
  // -1 and 2 both give 2, the swap changes nothing, and `permute` returns the source itself.
  auto d0 = normalize_dim(*dim0, n);
  if (!d0) return nullptr;
  auto d1 = normalize_dim(*dim1, n);
  if (!d1) return nullptr;
  // Starts as the identity and then trades two entries: with three dims, 0 and 2 turn [0, 1, 2]
  // into [2, 1, 0].
  std::vector<std::size_t> perm(n);
  for (std::size_t k = 0; k < n; ++k) perm[k] = k;
  std::swap(perm[*d0], perm[*d1]);
  return permute(std::move(source), perm);
}

// `shift` is read as 64 bits wide and may be negative, while `dim` is an index and needs only 32.
PyObject* roll_body(std::span<PyObject* const> slots) {
  auto shift = extract_int_argument<std::int64_t>(slots[1], "shift");
  if (!shift) return nullptr;
  std::optional<std::int32_t> dim;
  if (PyObject* given = none_as_null(slots[2])) {
    auto d = extract_int_argument<std::int32_t>(given, "dim");
    if (!d) return nullptr;
    dim = *d;
  }
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  const ArrayStorageAny& operand = storage_of(source);
  // This comes before the shortcut for a shift of 0, so a bad `dim` is refused whatever the shift
  // is. The case of a `dim` left out is settled here too, as it depends on the rank.
  auto d = normalize_dim_optional(dim, operand.ndim());
  if (!d) return nullptr;
  // Only a shift of exactly 0 takes the shortcut. Rolling five elements by 5 changes no position
  // either, but still builds a view.
  if (*shift == 0) return source.release();
  // `Roll` is constructed directly and gives no result to test, so its dim has to be valid by now,
  // and `wrap_view` is called without the conversion that `wrap_new_view` does.
  return wrap_view(source.get(), ArrayStorageAny::make(kol::ops::shape::Roll(operand, *d, *shift)));
}

// reshape once its arguments are converted: at most one -1, inferred from the element count.
PyObject* reshape_to(PyRef source, ItemOrTuple<std::int64_t> shape) {
  // A lone int n is treated as the one-entry shape (n,).
  auto entries = std::move(shape).into_dim_array();
  if (!entries) return nullptr;
  const ArrayStorageAny& operand = storage_of(source);
  // Products modulo 2^64: Reshape::make makes the exact check.
  std::uint64_t known = 1;
  // Position of the -1 entry, if there is one. Its extent is filled in after the loop, when the
  // product of all the others is known.
  std::optional<std::size_t> inferred;
  DimList<std::uint64_t> extents;
  for (std::size_t k = 0; k < entries->size(); ++k) {
    const std::int64_t e = (*entries)[k];
    if (e == -1) {
      if (inferred) {
        raise(PyExc_ValueError, "Only one dimension can be inferred (-1)");
        return nullptr;
      }
      inferred = k;
    } else if (e < -1) {
      raise(PyExc_ValueError, "shape must be non negative or -1");
      return nullptr;
    } else {
      // An extent of 0 is accepted and makes `known` 0, which rules out inferring another entry.
      known *= static_cast<std::uint64_t>(e);
    }
    // The -1 entry gets a 0 to hold its place, so that `extents` keeps the same indices as
    // `entries` until the real value is written.
    extents.push_back(e < 0 ? 0 : static_cast<std::uint64_t>(e));
  }
  if (inferred) {
    std::uint64_t total = 1;
    for (const std::uint64_t e : operand.shape()) total *= e;
    // The zero tests must come before the remainder, which would otherwise divide by zero when
    // `known` is 0. An empty source is refused as well, even for (0, 3) to (-1, 3). With 6
    // elements, (-1, 4) fails because 6 % 4 is 2.
    if (total == 0 || known == 0 || total % known != 0) {
      raise(PyExc_ValueError, "Cannot infer dimension size");
      return nullptr;
    }
    // For shape (2, 3) reshaped to (-1, 2), `total` is 6 and `known` is 2, so the first extent
    // becomes 3.
    extents[*inferred] = total / known;
  }
  // Compared after the inference, so (-1, 3) on shape (2, 3) also returns the source itself.
  // Without a -1, nothing so far has compared element counts; that is left to `Reshape::make`.
  if (std::ranges::equal(extents, operand.shape())) return source.release();
  return wrap_new_view(source, kol::ops::shape::Reshape::make(operand, extents.span()));
}

// Only the types of the entries are checked here. Their values, such as a second -1, are judged in
// `reshape_to` once the array exists.
PyObject* reshape_body(std::span<PyObject* const> slots) {
  auto shape = extract_argument<std::int64_t>(slots[1], "shape");
  if (!shape) return nullptr;
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  return reshape_to(std::move(source), std::move(*shape));
}

// Passes the count itself instead of -1, because inference refuses an empty array: shape (0, 3)
// gives 0 and flattens to (0,). An array with no dims gives 1 and shape (1,), and one that already
// has a single dim comes back as itself.
PyObject* flatten_body(std::span<PyObject* const> slots) {
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  std::uint64_t n = 1;
  for (const std::uint64_t e : storage_of(source).shape()) n *= e;
  // The count travels as a signed 64-bit extent, as a reshape's shape entries do; from 2^63 on it
  // would read as negative, and is refused as such an entry is.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    raise(PyExc_ValueError, "shape must be non negative or -1");
    return nullptr;
  }
  // The check above keeps the cast from giving a negative number; a -1 here would be taken as a
  // request to infer the extent.
  return reshape_to(std::move(source), ItemOrTuple<std::int64_t>::item(static_cast<std::int64_t>(n)));
}

// Function parameters in slot order. `array` is slot 0 throughout, and the bodies read the others
// by position, so a change of order here needs the same change in the body.
constexpr Param kRemoveDimParams[] = {arg("array"), arg("dim", type_hint::kIndices)};
constexpr Param kSqueezeParams[] = {arg("array"), arg_opt("dim", type_hint::kIndicesOrNone)};
constexpr Param kPermuteDimsParams[] = {arg("array"), arg_opt("dims", type_hint::kIndexSequenceOrNone)};
constexpr Param kSwapdimsParams[] = {arg("array"), arg("dim0", type_hint::kIndex), arg("dim1", type_hint::kIndex)};
constexpr Param kRollParams[] = {arg("array"), arg("shift", type_hint::kIndex), arg_opt("dim", type_hint::kIndexOrNone)};
constexpr Param kReshapeParams[] = {arg("array"), arg("shape", type_hint::kIndices)};
constexpr Param kArrayParams[] = {arg("array")};
// Parameters of the method forms. They leave out `array`, whose place the object itself takes, and
// otherwise repeat the names and hints of the function tables above.
constexpr Param kDimParams[] = {arg("dim", type_hint::kIndices)};
constexpr Param kDimOptParams[] = {arg_opt("dim", type_hint::kIndicesOrNone)};
constexpr Param kDimsOptParams[] = {arg_opt("dims", type_hint::kIndexSequenceOrNone)};
constexpr Param kDimPairParams[] = {arg("dim0", type_hint::kIndex), arg("dim1", type_hint::kIndex)};
constexpr Param kShiftParams[] = {arg("shift", type_hint::kIndex), arg_opt("dim", type_hint::kIndexOrNone)};
constexpr Param kShapeParams[] = {arg("shape", type_hint::kIndices)};
// Positions in the function's table that match a method's own parameters, in order: for `roll`,
// `shift` is slot 1 and `dim` is slot 2. Slot 0 is not listed, as it is the array.
constexpr std::uint8_t kSecondSlot[] = {1};
constexpr std::uint8_t kSecondAndThirdSlots[] = {1, 2};

// The text before `--` is in the form from which CPython takes a signature, so it has to agree
// with the parameter table, defaults included.
constexpr MethodForm kRemoveDimMethod = {
    {"remove_dim", kDimParams},
    kSecondSlot,
    "remove_dim($self, dim)\n--\n\nRemoves the given length-1 dims, lazily. See [`kol.remove_dim()`][kol.remove_dim].",
};
constexpr MethodForm kSqueezeMethod = {
    {"squeeze", kDimOptParams},
    kSecondSlot,
    "squeeze($self, dim=None)\n--\n\nRemoves the given length-1 dims, or all of them, lazily."
    " See [`kol.squeeze()`][kol.squeeze].",
};
constexpr MethodForm kPermuteDimsMethod = {
    {"permute_dims", kDimsOptParams},
    kSecondSlot,
    "permute_dims($self, dims=None)\n--\n\nReorders the dims (reverses them by default), lazily."
    " See [`kol.permute_dims()`][kol.permute_dims].",
};
constexpr MethodForm kSwapdimsMethod = {
    {"swapdims", kDimPairParams},
    kSecondAndThirdSlots,
    "swapdims($self, dim0, dim1)\n--\n\nExchanges two dims, lazily. See [`kol.swapdims()`][kol.swapdims].",
};
constexpr MethodForm kRollMethod = {
    {"roll", kShiftParams},
    kSecondAndThirdSlots,
    "roll($self, shift, dim=None)\n--\n\nShifts the elements cyclically along a dim, lazily."
    " See [`kol.roll()`][kol.roll].",
};
constexpr MethodForm kReshapeMethod = {
    {"reshape", kShapeParams},
    kSecondSlot,
    "reshape($self, shape)\n--\n\n"
    "Reinterprets an array with a different shape. See [`kol.reshape()`][kol.reshape].",
};
// Both lists are empty because `flatten_body` reads nothing but slot 0.
constexpr MethodForm kFlattenMethod = {
    {"flatten", {}},
    {},
    "flatten($self)\n--\n\n"
    "Collapses the array into a single dimension. See [`kol.flatten()`][kol.flatten].",
};

constexpr const char* kRemoveDimDoc =
    "remove_dim(array, dim)\n"
    "--\n"
    "\n"
    "Removes length-1 dims from an array, as numpy.squeeze does with an axis.\n"
    "\n"
    "`dim` is an int or a tuple of ints (negative values count from the end); each names a dim of\n"
    "length 1, once. The other dims keep their order. The result is a lazy view that reads\n"
    "without copying. An empty tuple returns `array` itself.\n"
    "\n"
    "Example: an array of shape (1, 3, 1) with dim=(0, 2) gives shape (3,).";

constexpr const char* kSqueezeDoc =
    "squeeze(array, dim=None)\n"
    "--\n"
    "\n"
    "Removes length-1 dims from an array, as numpy.squeeze does.\n"
    "\n"
    "Without `dim` every dim of length 1 goes; with it, `squeeze` is kol.remove_dim. An array\n"
    "without length-1 dims comes back as it is. The result is a lazy view that reads without\n"
    "copying.\n"
    "\n"
    "Example: an array of shape (1, 2, 1) gives shape (2,).";

constexpr const char* kPermuteDimsDoc =
    "permute_dims(array, dims=None)\n"
    "--\n"
    "\n"
    "Reorders the dims of an array, as numpy.transpose does.\n"
    "\n"
    "`dims` is a sequence naming every dim once (negative values count from the end): dim i of\n"
    "the result is dim dims[i] of `array`. Without it the dims are reversed (Array.T). The result\n"
    "is a lazy view: a read fetches the same region of `array` with its strides reordered, and\n"
    "the identity order returns `array` itself.\n"
    "\n"
    "Example: an array of shape (2, 3, 4) with dims=(2, 0, 1) gives shape (4, 2, 3).";

constexpr const char* kSwapdimsDoc =
    "swapdims(array, dim0, dim1)\n"
    "--\n"
    "\n"
    "Exchanges two dims of an array, as numpy.swapaxes does.\n"
    "\n"
    "This is kol.permute_dims with the identity order in which `dim0` and `dim1` (negative values\n"
    "count from the end) trade places; swapping a dim with itself returns `array` itself.\n"
    "\n"
    "Example: an array of shape (2, 3, 4) with (0, 2) gives shape (4, 3, 2).";

constexpr const char* kRollDoc =
    "roll(array, shift, dim=None)\n"
    "--\n"
    "\n"
    "Shifts the elements of an array cyclically along one dim, as numpy.roll does with an axis.\n"
    "\n"
    "Index i of the result along `dim` holds index (i - shift) modulo the dim's length of\n"
    "`array`: a positive shift moves elements towards the end, and those pushed past it re-enter\n"
    "at the start. `dim` may be left out for a 1-dimensional array only. The result is a lazy\n"
    "view: a read is one read of `array`, or two when it crosses the wrap point, written in place.\n"
    "A shift of 0 returns `array` itself.\n"
    "\n"
    "Example: [0, 1, 2, 3, 4] rolled by 2 reads [3, 4, 0, 1, 2].";

constexpr const char* kReshapeDoc =
    "reshape(array, shape)\n"
    "--\n"
    "\n"
    "Reinterprets an array with a different shape.\n"
    "\n"
    "The elements are taken in row-major order (last dim fastest) and laid out again under\n"
    "`shape`; the element count must be preserved. Exactly one entry of `shape` may be -1: it is\n"
    "inferred from the others and the element count. The output dtype equals the input dtype.\n"
    "The result is a lazy view; reshaping to the array's own shape returns `array` itself.\n"
    "\n"
    "Reshape is uniquely prone to read amplification: when the new shape is not aligned with the\n"
    "input's block boundaries, a read of the view touches blocks of the input for rows it only\n"
    "partly needs. A result that is read more than once should be materialised with kol.compact.\n"
    "\n"
    "Args:\n"
    "    array: the array to reshape (anything kol.asarray accepts).\n"
    "    shape: an int or a tuple of ints, the new extents.\n"
    "\n"
    "Returns:\n"
    "    A kol.Array of shape `shape` and the input's dtype.\n"
    "\n"
    "Examples:\n"
    "    a 2x3 int32 array reshaped to 6 has shape (6,); reshaped to (-1, 2) it has shape (3, 2).";

constexpr const char* kFlattenDoc =
    "flatten(array)\n"
    "--\n"
    "\n"
    "Collapses an array into a single dimension.\n"
    "\n"
    "This is kol.reshape(array, n) with n the element count: the output dtype is the input's and\n"
    "the output shape is [n]. Reading the view may decompress many blocks when the flattened\n"
    "layout crosses block boundaries; use kol.compact for a result read more than once.\n"
    "\n"
    "Example: [[1, 2, 3], [4, 5, 6]] flattens to [1, 2, 3, 4, 5, 6].";

}  // namespace

// `constinit` makes the compiler reject any initialiser that would have to run at startup, so
// these definitions are complete before dynamic initialisation begins, whatever the order of the
// source files.
constinit const MethodOpDef kRemoveDimOp = {{"remove_dim", kRemoveDimParams}, kRemoveDimDoc, remove_dim_body,
                                      &kRemoveDimMethod};
constinit const MethodOpDef kSqueezeOp = {{"squeeze", kSqueezeParams}, kSqueezeDoc, squeeze_body, &kSqueezeMethod};
constinit const MethodOpDef kPermuteDimsOp = {{"permute_dims", kPermuteDimsParams}, kPermuteDimsDoc, permute_dims_body,
                                        &kPermuteDimsMethod};
constinit const MethodOpDef kSwapdimsOp = {{"swapdims", kSwapdimsParams}, kSwapdimsDoc, swapdims_body, &kSwapdimsMethod};
constinit const MethodOpDef kRollOp = {{"roll", kRollParams}, kRollDoc, roll_body, &kRollMethod};
constinit const MethodOpDef kReshapeOp = {{"reshape", kReshapeParams}, kReshapeDoc, reshape_body, &kReshapeMethod};
constinit const MethodOpDef kFlattenOp = {{"flatten", kArrayParams}, kFlattenDoc, flatten_body, &kFlattenMethod};
// A plain `OpDef`, unlike its neighbours: it carries no method form, and its one parameter is the
// array.
constinit const OpDef kTransposeOp = {{"T", kArrayParams}, "", transpose_body};

}  // namespace kol::py::ops::shape
