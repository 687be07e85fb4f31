// The shape of every one-operand Python operation: `new1<Builder>` makes a dispatch entry from a
// core node builder (`kol::ops::make_node<Node>` and the like), and `unary_body<Table>` is the body
// of an `OpDef` whose only parameter is `array`: extract it as an operand (default params, not
// scalar-only), dispatch it through the table, and wrap the node's handle as a new `kol.Array`
// with an empty cache. Nothing is read or computed.
#pragma once

#include <Python.h>

#include <array>
#include <span>
#include <utility>

#include "kol/ops/elementwise/make_node.h"
#include "py/array/array.h"
#include "py/ops/common/dispatch.h"
#include "py/ops/common/operand.h"
#include "py/util/args.h"
#include "py/util/params.h"

namespace kol::py::ops::common {

// The parameters of an operation whose only parameter is `array`.
inline constexpr Param kArrayParams[] = {arg("array")};

template <kol::ops::NodeBuilder Build>
PyResult<storage::ArrayStorageAny> build_unary(std::array<storage::ArrayStorageAny, 1>&& arrays, const NoArgs&) {
  return Build(std::move(arrays[0]));
}

// The entry admitting an operand by `rule` for `target`, building its node with `Build`.
template <kol::ops::NodeBuilder Build>
constexpr OpFnDescriptor<1> new1(CastRule rule, ScalarKind target) {
  return {{CastKind{rule, target}}, &build_unary<Build>};
}

// The call `table(array, args)` with `array` given as a Python object: extracted with the default
// params, never as a scalar, and the node's handle wrapped as a new `kol.Array`.
template <class Args>
PyObject* call_unary(const OpDescriptor<1, Args>& table, PyObject* array, const Args& args = {}) {
  auto params = resolve_array_params(nullptr);
  if (!params) return nullptr;
  auto op = operand::Operand::from_any_with_params(array, *params, false);
  if (!op) return nullptr;
  auto node = table.dispatch_args({std::move(*op)}, args);
  if (!node) return nullptr;
  return py::array::wrap(std::move(*node));
}

template <const OpDescriptor<1>& Table>
PyObject* unary_body(std::span<PyObject* const> slots) {
  return call_unary(Table, slots[0]);
}

}  // namespace kol::py::ops::common
