// Basic indexing: an index object (one item or a tuple of at most 8 items, each an integer, a
// slice of step 1 or one ellipsis) turned into an index plan over an array's shape (`IndexPlan`):
// one range per dim and, per dim, whether an integer removed it. Every refusal raises the Python
// exception the user sees (TypeError for an item of another kind, IndexError for ranges and
// counts, ValueError for a step other than 1) before anything is read or allocated. The reads
// into NumPy and the lazy `slice` share this parser; they differ only in where a slice may start
// (`SliceStart`).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>

#include "kol/dimension.h"
#include "kol/util/inline_vec.h"
#include "py/util/error.h"

namespace kol::py::array {

// One item of a basic index.
struct IndexItem {
  enum class Kind : std::uint8_t { Int, Slice, Ellipsis } kind = Kind::Int;
  std::int64_t value = 0;     // Int
  PyObject* slice = nullptr;  // Slice: borrowed from the index object
};

// Classifies one index item: the ellipsis, a slice, or an integer (any object that the integer
// index protocol converts to a signed 64-bit value). Bools, Python's and NumPy's, are refused as
// NumPy does not read them as integers, and so is anything else, an integer beyond 64 bits
// included: TypeError "only integers, slices (`:`), and ellipsis (`...`) are valid indices".
PyResult<IndexItem> parse_index_item(PyObject* o);

struct IndexPlan {
  InlineVec<IndexRange, NDIM_MAX> region;  // one range per array dim
  std::array<bool, NDIM_MAX> removed{};    // dim selected by an integer
  // The extents of the kept dims, in dim order.
  InlineVec<std::uint64_t, NDIM_MAX> out_shape() const;
};

// Where a slice may start: strictly inside its dim (reads into NumPy refuse a[5:] on a dim of 5,
// and every slice of an empty dim), or anywhere up to the extent (the lazy `slice`, where such a
// start gives an empty dim).
enum class SliceStart : std::uint8_t { InsideDim, UpToExtent };

// `index`: nullptr for no index (the whole array), else the index object. Positions count from the
// end once when negative, exactly for every extent (2^63 and beyond included).
PyStatus parse_index(PyObject* index, std::span<const std::uint64_t> shape, IndexPlan& plan,
                     SliceStart start_rule = SliceStart::InsideDim);

}  // namespace kol::py::array
