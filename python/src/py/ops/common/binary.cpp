/*
 * Runs a two-operand call in two stages, extraction with broadcasting and then table dispatch with
 * wrapping, so a caller that already holds broadcast operands can enter at the second.
 */
#include "py/ops/common/binary.h"

#include "py/array/array.h"
#include "py/ops/common/broadcast.h"
#include "py/util/params.h"

namespace kol::py::ops::common {

PyResult<std::array<operand::Operand, 2>> binary_operands(PyObject* a, PyObject* b) {
  // Resolved once, so both operands are extracted under the same parameters.
  auto params = resolve_array_params(nullptr);
  if (!params) return py_error();
  auto first = operand::Operand::from_any_with_params(a, *params, false);
  if (!first) return py_error();
  auto second = operand::Operand::from_any_with_params(b, *params, false);
  if (!second) return py_error();
  std::array<operand::Operand, 2> operands{std::move(*first), std::move(*second)};
  if (!broadcast_operands(operands)) return py_error();
  return operands;
}

PyObject* dispatch_binary(const OpDescriptor<2>& table, std::array<operand::Operand, 2>&& operands) {
  auto node = table.dispatch_args(std::move(operands));
  // The failing step has already set the Python exception, so a bare nullptr is enough here.
  if (!node) return nullptr;
  return py::array::wrap(std::move(*node));
}

PyObject* call_binary(const OpDescriptor<2>& table, PyObject* a, PyObject* b) {
  auto operands = binary_operands(a, b);
  if (!operands) return nullptr;
  return dispatch_binary(table, std::move(*operands));
}

}  // namespace kol::py::ops::common
