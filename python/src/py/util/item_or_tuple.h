// Dims, shapes and sizes given from Python: `ItemOrTuple<T>` is one int or a tuple of ints (a
// subclass of tuple counts; a list does not), over T = i32 (dims), i64 (target shapes, where -1
// means "infer" or "keep") or u64 (sizes). A tuple is read no further than NDIM_MAX + 1 values
// (sequence.h), its length kept for messages. `into_dim_array` bounds it to NDIM_MAX values; the
// normalisers turn possibly negative dims (counting from the end) into indices. All failures are
// Python errors (exception set, `PyResult` failure):
//   extract: a non-int single value  -> TypeError "expected an int, or a tuple of ints, got {type name}"
//            an element of a tuple    -> the integer conversion's own TypeError / OverflowError
//            an int outside T         -> the conversion's OverflowError (never replaced)
//   into_dim_array, normalize_dims     -> ValueError "Number of dimensions {} exceeds the maximum supported {}"
//   normalize_dims, normalize_dim[_optional] -> ValueError "dim {} is out of bounds for array of dimension {}"
//   normalize_dim_optional without a dim on ndim != 1 -> ValueError "dim must be specified for arrays with ndim != 1"
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "kol/dimension.h"
#include "kol/error.h"
#include "kol/util/inline_vec.h"
#include "py/util/error.h"

namespace kol::py {

template <class T>
using DimList = InlineVec<T, NDIM_MAX>;

template <class T>
concept ItemOrTupleValue =
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>;

template <ItemOrTupleValue T>
class ItemOrTuple {
 public:
  // Runs with the interpreter attached.
  static PyResult<ItemOrTuple> extract(PyObject* o);

  static ItemOrTuple item(T value) { return ItemOrTuple(value); }
  static ItemOrTuple tuple(std::vector<T> values) {
    const std::size_t n = values.size();
    return ItemOrTuple(std::move(values), n);
  }

  bool is_item() const { return is_item_; }
  // The single value of an item; the values of a tuple, in the given order (of a tuple longer
  // than NDIM_MAX, only the first NDIM_MAX + 1, which is all that is read of it).
  T item_value() const { return item_; }
  std::span<const T> tuple_values() const { return values_; }
  // The values either way: one for an item.
  std::span<const T> values() const { return is_item_ ? std::span<const T>(&item_, 1) : std::span<const T>(values_); }
  // The number of values given: 1 for an item, the tuple's length for a tuple.
  std::size_t count() const { return is_item_ ? 1 : count_; }

  // At most NDIM_MAX values, unchecked otherwise (negative dims, duplicates and -1 pass).
  PyResult<DimList<T>> into_dim_array() &&;

 private:
  explicit ItemOrTuple(T value) : is_item_(true), item_(value) {}
  ItemOrTuple(std::vector<T> values, std::size_t count) : is_item_(false), values_(std::move(values)), count_(count) {}

  bool is_item_ = true;
  T item_ = 0;
  std::vector<T> values_;
  std::size_t count_ = 0;
};

extern template class ItemOrTuple<std::int32_t>;
extern template class ItemOrTuple<std::int64_t>;
extern template class ItemOrTuple<std::uint64_t>;

// One dim d against `ndim`: valid when -ndim <= d < ndim; a negative d becomes d + ndim.
PyResult<std::size_t> normalize_dim(std::int32_t dim, std::size_t ndim);

// Every dim normalised, in the caller's order, duplicates kept. ndim above NDIM_MAX fails first.
// Precondition: at most NDIM_MAX dims (the result of `into_dim_array`).
PyResult<DimList<std::size_t>> normalize_dims(std::span<const std::int32_t> dims, std::size_t ndim);

// A given dim as `normalize_dim`; no dim means 0 for a 1-d array and fails otherwise.
PyResult<std::size_t> normalize_dim_optional(std::optional<std::int32_t> dim, std::size_t ndim);

}  // namespace kol::py
