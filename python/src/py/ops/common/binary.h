// The shape of every two-operand Python operation: `new2<Build>` makes a dispatch entry from a core
// node builder over two handles (`kol::ops::make_node2<Node>` and the like), and
// `binary_body<Table>` is the body of an `OpDef` whose parameters are the two operands: extract
// both (default params, scalars allowed), broadcast them to one shape by NumPy's rule, dispatch
// them through the table, and wrap the node's handle as a new `kol.Array` with an empty cache.
// Nothing is read or computed.
#pragma once

#include <Python.h>

#include <array>
#include <span>
#include <utility>

#include "kol/ops/elementwise/make_node.h"
#include "py/ops/common/dispatch.h"

namespace kol::py::ops::common {

// A core builder's error (unequal shapes, which broadcasting rules out) is a RuntimeError.
template <kol::ops::NodeBuilder2 Build>
PyResult<storage::ArrayStorageAny> build_binary(std::array<storage::ArrayStorageAny, 2>&& arrays, const NoArgs&) {
  return into_py_result(Build(std::move(arrays[0]), std::move(arrays[1])));
}

// The entry admitting the first operand by `rule` for `a` and the second for `b`, building its
// node with `Build`.
template <kol::ops::NodeBuilder2 Build>
constexpr OpFnDescriptor<2> new2(CastRule rule, ScalarKind a, ScalarKind b) {
  return {{CastKind{rule, a}, CastKind{rule, b}}, &build_binary<Build>};
}

// The two operands of a call, extracted in order (`a` first) and broadcast.
PyResult<std::array<operand::Operand, 2>> binary_operands(PyObject* a, PyObject* b);

// The call `table(a, b)` with the operands given as Python objects.
PyObject* call_binary(const OpDescriptor<2>& table, PyObject* a, PyObject* b);

// The call `table(a, b)` over operands already extracted and broadcast.
PyObject* dispatch_binary(const OpDescriptor<2>& table, std::array<operand::Operand, 2>&& operands);

template <const OpDescriptor<2>& Table>
PyObject* binary_body(std::span<PyObject* const> slots) {
  return call_binary(Table, slots[0], slots[1]);
}

}  // namespace kol::py::ops::common
