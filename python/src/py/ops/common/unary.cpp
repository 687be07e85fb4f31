/*
 * Extracts one Python operand with default params, dispatches it through the given table and wraps
 * the resulting node; the first failing step returns nullptr.
 */
#include "py/ops/common/unary.h"

namespace kol::py::ops::common {

PyObject* call_unary(const OpDescriptor<1>& table, PyObject* array) {
  auto params = resolve_array_params(nullptr);
  if (!params) return nullptr;
  auto op = operand::Operand::from_any_with_params(array, *params, false);
  if (!op) return nullptr;
  auto node = table.dispatch_args({std::move(*op)});
  if (!node) return nullptr;
  return py::array::wrap(std::move(*node));
}

}  // namespace kol::py::ops::common
