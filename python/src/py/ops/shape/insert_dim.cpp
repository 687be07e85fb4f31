/*
 * Turns the argument slots of a Python call into one lazy node over the input's storage, either
 * adding length-1 dims or stretching dims to a requested shape. Both bodies follow the same path:
 * parse the second argument, convert the array, check the request against its rank, build the core
 * node and wrap it with the source object. A failing step returns nullptr at once, the CPython
 * sign that an exception is set. The definitions at the end tie each body to a module function and
 * a method, and two of the names share one body.
 */
#include "py/ops/shape/insert_dim.h"

#include <algorithm>
#include <utility>

#include "kol/ops/shape/broadcast.h"
#include "kol/ops/shape/insert_dim.h"
#include "py/array/array.h"
#include "py/ops/shape/common.h"

namespace kol::py::ops::shape {

namespace {

using storage::ArrayStorageAny;

// Works in positions of the result, not of the input: they are normalized against the output rank,
// sorted, and only then translated into the input gaps that the core node takes. `dim` is parsed
// before the array is converted, so a bad `dim` is reported first.
PyObject* insert_dim_body(std::span<PyObject* const> slots) {
  auto dims = extract_argument<std::int32_t>(slots[1], "dim");
  if (!dims) return nullptr;
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  const std::span<const std::int32_t> given = dims->values();
  if (given.empty()) return source.release();

  const ArrayStorageAny& operand = py::array::storage_of(source.get()).storage();
  // Negative positions wrap against this output rank. For shape (2, 3) and two new dims m is 4, so
  // -1 means position 3, not 1.
  const std::size_t m = operand.ndim() + dims->count();
  // Tested before the positions are normalized, so asking for too many dims reports the rank
  // rather than a position.
  if (m > NDIM_MAX) {
    raise_fmt(PyExc_ValueError, "Cannot insert dims: output ndim {} exceeds maximum supported {}", m, NDIM_MAX);
    return nullptr;
  }
  auto positions = normalize_dims(given, m);
  if (!positions) return nullptr;
  // Sorting makes the order in the tuple irrelevant, so (2, 0) acts as (0, 2), and puts equal
  // positions side by side for the neighbour test below.
  std::sort(positions->begin(), positions->end());
  // Output positions p_0 < p_1 < ... become gaps of the input: the k-th new dim lands at p_k
  // once the k new dims before it are in place.
  DimList<std::size_t> gaps;
  // Shape (2, 3) with positions 0 and 2 gives gaps 0 - 0 = 0 and 2 - 1 = 1: one new dim before
  // each input dim, so the result is (1, 2, 1, 3).
  for (std::size_t k = 0; k < positions->size(); ++k) {
    // The positions compared are normalized ones: with m = 4, 0 and -4 are the same place. The
    // message therefore names the normalized position.
    if (k > 0 && (*positions)[k] == (*positions)[k - 1]) {
      raise_fmt(PyExc_ValueError, "repeated dim {} in `dim` argument to insert_dim", (*positions)[k]);
      return nullptr;
    }
    // The subtraction cannot wrap, because k distinct smaller positions precede this one and so it
    // is at least k. Adjacent positions give equal gaps (0 and 1 both become 0), so gaps may
    // repeat but never decrease.
    gaps.push_back((*positions)[k] - k);
  }
  auto view = into_py_result(kol::ops::shape::InsertDim::make(operand, gaps.span()));
  if (!view) return nullptr;
  return wrap_view(source.get(), ArrayStorageAny::make(std::move(*view)));
}

// Resolves each -1 to the input's own length and requires equal rank. Whether a dim can really be
// stretched to its target is left to the core node.
PyObject* broadcast_body(std::span<PyObject* const> slots) {
  auto shape = extract_argument<std::int64_t>(slots[1], "shape");
  if (!shape) return nullptr;
  PyRef source = source_array(slots[0]);
  if (!source) return nullptr;
  auto target = std::move(*shape).into_dim_array();
  if (!target) return nullptr;

  const ArrayStorageAny& operand = py::array::storage_of(source.get()).storage();
  const std::span<const std::uint64_t> extents = operand.shape();
  // This test also guards the loop below, which indexes `target` by the input's dims.
  if (target->size() != extents.size()) {
    raise_fmt(PyExc_ValueError, "Cannot broadcast array of shape {} to shape {}: different number of dimensions",
              list_string(extents), list_string(*target));
    return nullptr;
  }
  DimList<std::uint64_t> resolved;
  for (std::size_t d = 0; d < extents.size(); ++d) {
    const std::int64_t t = (*target)[d];
    // Must come before the cast to unsigned, which would turn a negative length into a huge one.
    if (t < -1) {
      raise_fmt(PyExc_ValueError, "Invalid broadcast shape dimension: expected non-negative or -1, got {}", t);
      return nullptr;
    }
    // For an input of shape (1, 3), the request (4, -1) resolves to (4, 3).
    resolved.push_back(t == -1 ? extents[d] : static_cast<std::uint64_t>(t));
  }
  // Compared after resolving, so a request of all -1 also counts as the array's own shape and
  // gives back the source.
  if (std::ranges::equal(resolved, extents)) return source.release();
  auto view = into_py_result(kol::ops::shape::Broadcast<ArrayStorageAny>::make(operand, resolved.span()));
  if (!view) return nullptr;
  return wrap_view(source.get(), ArrayStorageAny::make(std::move(*view)));
}

constexpr Param kInsertDimParams[] = {arg("array"), arg("dim", type_hint::kIndices)};
constexpr Param kBroadcastParams[] = {arg("array"), arg("shape", type_hint::kIndices)};
constexpr Param kDimMethodParams[] = {arg("dim", type_hint::kIndices)};
constexpr Param kShapeMethodParams[] = {arg("shape", type_hint::kIndices)};
// The method takes `self` as slot 0, so its only argument goes to slot 1, where the bodies read
// it.
constexpr std::uint8_t kSecondSlot[] = {1};

constexpr MethodForm kInsertDimMethod = {
    {"insert_dim", kDimMethodParams},
    kSecondSlot,
    "insert_dim($self, dim)\n--\n\n"
    "Inserts length-1 dims at the given positions of the result, lazily. See [`kol.insert_dim()`][kol.insert_dim].",
};

constexpr MethodForm kUnsqueezeMethod = {
    {"unsqueeze", kDimMethodParams},
    kSecondSlot,
    "unsqueeze($self, dim)\n--\n\n"
    "Inserts length-1 dims at the given positions of the result, lazily. See [`kol.unsqueeze()`][kol.unsqueeze].",
};

constexpr MethodForm kBroadcastMethod = {
    {"broadcast", kShapeMethodParams},
    kSecondSlot,
    "broadcast($self, shape)\n--\n\n"
    "Repeats length-1 dims to reach `shape` (-1 keeps a dim), lazily. See [`kol.broadcast()`][kol.broadcast].",
};

// The text starts after the signature because CPython derives the text signature only from a
// docstring that opens with the function's own name. Each of the two names therefore puts its own
// first line before this shared part.
#define KOL_INSERT_DIM_TEXT                                                                       \
  "\n"                                                                                            \
  "--\n"                                                                                          \
  "\n"                                                                                            \
  "Inserts length-1 dims into an array, as numpy.expand_dims does.\n"                              \
  "\n"                                                                                            \
  "`dim` is an int or a tuple of ints: the positions of the new dims in the result, which has\n" \
  "array.ndim + len(dim) dims (at most 8); a negative position counts from the end of the\n"     \
  "result. The other dims keep their order. The result is a lazy view: no data is copied, now\n" \
  "or when it is read. An empty tuple returns `array` itself.\n"                                  \
  "\n"                                                                                            \
  "Example: an array of shape (2, 3) with dim=(0, 2) gives shape (1, 2, 1, 3)."

constexpr const char* kInsertDimDoc = "insert_dim(array, dim)" KOL_INSERT_DIM_TEXT;
constexpr const char* kUnsqueezeDoc = "unsqueeze(array, dim)" KOL_INSERT_DIM_TEXT "\n\nThe same function as insert_dim.";
#undef KOL_INSERT_DIM_TEXT

constexpr const char* kBroadcastDoc =
    "broadcast(array, shape)\n"
    "--\n"
    "\n"
    "Repeats the length-1 dims of an array to reach `shape`, as numpy.broadcast_to does.\n"
    "\n"
    "`shape` is an int or a tuple of ints with one entry per dim of `array` (no dims are added,\n"
    "unlike numpy.broadcast_to); an entry -1 keeps that dim's length. Every other dim must already have the requested length or length 1 (a\n"
    "length-1 dim may also become 0). The result is a lazy view: the repeated element is read\n"
    "once and not copied until the data leaves into a buffer. Broadcasting to the array's own\n"
    "shape returns `array` itself; use insert_dim first to add leading dims.";

}  // namespace

// The header's extern declarations give these const objects external linkage. constinit requires
// constant initialization, so the definition lists that hold their addresses do not depend on
// initialization order between source files.
constinit const MethodOpDef kInsertDimOp = {{"insert_dim", kInsertDimParams}, kInsertDimDoc, insert_dim_body,
                                      &kInsertDimMethod};
constinit const MethodOpDef kUnsqueezeOp = {{"unsqueeze", kInsertDimParams}, kUnsqueezeDoc, insert_dim_body,
                                      &kUnsqueezeMethod};
constinit const MethodOpDef kBroadcastOp = {{"broadcast", kBroadcastParams}, kBroadcastDoc, broadcast_body,
                                      &kBroadcastMethod};

}  // namespace kol::py::ops::shape
