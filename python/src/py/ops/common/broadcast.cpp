/*
 * Gives the operands of a call one common shape in two passes. The first only reads shapes,
 * folding each operand's into a running common shape; the second replaces or reshapes the operands
 * that differ from it. Keeping the passes apart is what leaves the operands untouched when their
 * shapes do not fit.
 */
#include "py/ops/common/broadcast.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "kol/ops/shape/broadcast.h"
#include "kol/ops/shape/insert_dim.h"
#include "py/array/array.h"

namespace kol::py::ops::common {

using operand::Operand;

// The span refers to shape data held through the operand, so it must not be used after the operand
// is replaced.
std::span<const std::uint64_t> operand_shape(const Operand& op) {
  const auto& v = op.variant();
  if (const auto* s = std::get_if<Operand::Scalar>(&v)) return s->shape.extents();
  if (const auto* p = std::get_if<Operand::PyArray>(&v)) return py::array::storage_of(p->object.get()).shape();
  return std::get<Operand::Array>(v).array.shape();
}

namespace {

// The array of `op` (an array operand) brought to `shape`: InsertDim for the missing leading dims,
// then Broadcast where extents differ, boxed.
PyResult<storage::ArrayStorageAny> broadcast_array(storage::ArrayStorageAny array, std::span<const std::uint64_t> shape) {
  // Unsigned subtraction: `shape` must have at least as many dims as the array, which the merge
  // ensures by taking the larger count.
  const std::size_t missing = shape.size() - array.shape().size();
  if (missing == 0) {
    auto b = kol::ops::shape::Broadcast<storage::ArrayStorageAny>::make(std::move(array), shape);
    if (!b) return raise_error(b.error());
    return storage::ArrayStorageAny::make(std::move(*b));
  }
  // Each new dim goes in at position 0, ahead of the existing ones: {3} brought to {2, 4, 3} first
  // becomes {1, 1, 3}.
  const std::vector<std::size_t> gaps(missing, 0);
  auto inserted = kol::ops::shape::InsertDim::make(std::move(array), gaps);
  if (!inserted) return raise_error(inserted.error());
  // When only leading ones were missing, as in {3} to {1, 3}, the insertion is enough and no
  // Broadcast node is added.
  if (std::ranges::equal(inserted->shape(), shape)) return storage::ArrayStorageAny::make(std::move(*inserted));
  auto b = kol::ops::shape::Broadcast<kol::ops::shape::InsertDim>::make(std::move(*inserted), shape);
  if (!b) return raise_error(b.error());
  return storage::ArrayStorageAny::make(std::move(*b));
}

}  // namespace

PyStatus broadcast_operands_dyn(std::span<Operand> operands) {
  if (operands.size() < 2) return {};
  // The common shape, merged from the last dim backwards.
  DimDyn common(operand_shape(operands[0]));
  for (std::size_t i = 1; i < operands.size(); ++i) {
    const auto b = operand_shape(operands[i]);
    const std::size_t n = std::max(common.ndim(), b.size());
    std::uint64_t merged[NDIM_MAX];
    for (std::size_t k = 0; k < n; ++k) {
      // `k` counts from the last dim, and a dim that one side lacks counts as 1.
      const std::uint64_t x = k < common.ndim() ? common[common.ndim() - 1 - k] : 1;
      const std::uint64_t y = k < b.size() ? b[b.size() - 1 - k] : 1;
      if (x != y && x != 1 && y != 1) {
        return raise_error(Error(ErrorKind::InvalidShapeOperation, "operands could not be broadcast together"));
      }
      // Shapes {4, 1} and {3} merge to {4, 3}. An extent of 0 against 1 gives 0, while 0 against 3
      // was refused above.
      merged[n - 1 - k] = x == 1 ? y : x;
    }
    common = DimDyn(std::span<const std::uint64_t>(merged, n));
  }
  for (Operand& op : operands) {
    if (std::ranges::equal(operand_shape(op), common.extents())) continue;
    auto& v = op.variant();
    if (auto* s = std::get_if<Operand::Scalar>(&v)) {
      s->shape = common;
      continue;
    }
    storage::ArrayStorageAny array = std::holds_alternative<Operand::PyArray>(v)
                                         ? py::array::storage_of(std::get<Operand::PyArray>(v).object.get()).storage()
                                         : std::get<Operand::Array>(v).array.storage();
    auto view = broadcast_array(std::move(array), common.extents());
    if (!view) return py_error();
    // A Python array operand becomes a plain handle to the view here; the Python object itself is
    // not changed.
    op = Operand(Operand::Array{kol::array::Array(std::move(*view))});
  }
  return {};
}

}  // namespace kol::py::ops::common
