// The comparisons and extrema from Python: the module functions `equal`, `not_equal`, `less`,
// `less_equal`, `greater`, `greater_equal`, `maximum` and `minimum`, and the rich comparison of
// `kol.Array`, through which `== != < <= > >=` reach the six tests with the array as the first
// operand. Each call extracts and broadcasts its two operands, picks the first entry of the
// operation's table that admits both under the safe cast rules, casts them to that entry's element
// type and returns the lazy node as a new `kol.Array`; nothing is read. The tests give bool
// arrays, the extrema arrays of the entry's type. The tables of `equal` and `not_equal` include
// the complex types, the other six do not.
#pragma once

#include <Python.h>

#include "py/ops/op_def.h"

namespace kol::py::ops::compare {

extern const OpDef kEqualOp, kNotEqualOp, kLessOp, kLessEqualOp, kGreaterOp, kGreaterEqualOp, kMaximumOp, kMinimumOp;

// The rich-comparison slot of `kol.Array`: the test of `op` (Py_LT ... Py_GE) with `self` as `a`
// and `other` as `b`. It never answers NotImplemented: an operand the test cannot take raises
// the test's error (so `x == None` raises).
PyObject* rich_compare(PyObject* self, PyObject* other, int op) noexcept;

inline constexpr const OpDef* kDefinitions[] = {
    &kEqualOp, &kNotEqualOp, &kLessOp, &kLessEqualOp, &kGreaterOp, &kGreaterEqualOp, &kMaximumOp, &kMinimumOp};

}  // namespace kol::py::ops::compare
