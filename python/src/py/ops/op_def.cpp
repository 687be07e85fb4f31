/*
 * Forwards the operand test of the operator slots to the array class.
 */
#include "py/ops/op_def.h"

#include "py/array/array.h"

namespace kol::py::ops {

bool is_kol_array(PyObject* o) { return py::array::is_array(o); }

}  // namespace kol::py::ops
