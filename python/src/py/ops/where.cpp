/*
 * Implements the Python function `where` by turning its three arguments into operands,
 * broadcasting them together and building one lazy selection node from their storages.
 * Broadcasting has to come before the conversions to arrays, because each conversion consumes its
 * operand. A failing step returns nullptr with the Python exception pending, and the owned
 * references are released on the way out.
 */
#include "py/ops/where.h"

#include <vector>
#include <utility>

#include "kol/ops/where/where.h"
#include "py/array/array.h"
#include "py/ops/common/broadcast.h"
#include "py/ops/common/operand.h"
#include "py/util/args.h"
#include "py/util/params.h"
#include "py/util/pyref.h"

namespace kol::py::ops::where {
namespace {

using common::operand::Operand;

// The slots hold condition, x and y in the order of `kParams`. All three are required, so none is
// null here.
PyObject* where_body(std::span<PyObject* const> slots) {
  // `where` has no parameter for array settings, hence the null argument.
  auto params = resolve_array_params(nullptr);
  if (!params) return nullptr;
  std::vector<Operand> operands;
  operands.reserve(3);
  for (std::size_t i = 0; i < 3; ++i) {
    auto op = Operand::from_any_with_params(slots[i], *params, false);
    if (!op) return nullptr;
    operands.push_back(std::move(*op));
  }
  // Works on all three at once and updates them in place: shapes (3,), (3,) and a scalar all
  // become (3,).
  if (!common::broadcast_operands_dyn(operands)) return nullptr;
  auto cond_array = std::move(operands[0]).into_array();
  if (!cond_array) return nullptr;
  // The core's refusal of another dtype says what, not which argument: the note names it.
  auto cond = noted("condition", into_py_result(kol::ops::IntoTypeOf<Bool>::make(cond_array->storage())));
  if (!cond) return nullptr;
  // The result shares `x`'s NumPy dtype object, so structured dtypes keep their field names.
  PyRef x = PyRef::steal(std::move(operands[1]).into_py_array());
  if (!x) return nullptr;
  // Held in its own reference until the result has been wrapped.
  PyRef descr = PyRef::steal(array::as_array(x.get())->numpy_dtype());
  if (!descr) return nullptr;
  auto y = std::move(operands[2]).into_array();
  if (!y) return nullptr;
  // The dtypes of `x` and `y` are not compared in this body; a mismatch is left to `make`, whose
  // refusal becomes a Python exception.
  auto node = into_py_result(
      kol::ops::where_op::Where::make(std::move(*cond), array::storage_of(x.get()).storage(), y->storage()));
  if (!node) return nullptr;
  return array::wrap(kol::array::Array(storage::ArrayStorageAny::make(std::move(*node))), descr.get());
}

constexpr Param kParams[] = {arg("condition"), arg("x"), arg("y")};

constexpr const char* kWhereDoc =
    "where(condition, x, y)\n--\n\n"
    "Selects elements element-wise from `x` or `y` based on `condition`.\n\n"
    "The output takes `x[i]` where `condition[i]` is true and `y[i]` otherwise. `condition` must\n"
    "have dtype `bool`; `x` and `y` must have the same dtype, which is the output dtype (any\n"
    "dtype, structured ones included: elements are moved bit for bit). The three shapes are\n"
    "broadcast by NumPy rules to the output shape.\n\n"
    "Unlike NumPy, `where` neither upcasts `x` and `y` to a common dtype nor casts the condition\n"
    "to bool: use `kol.cast` for that. A Python scalar keeps its own type (`int` is `i64`,\n"
    "`float` is `f64`), so it is accepted for `x` or `y` only when the other has that dtype; a\n"
    "NumPy scalar such as `np.int32(0)` keeps its dtype. The result is lazy: nothing is read\n"
    "until it is.\n\n"
    "Args:\n"
    "    condition: Boolean array (or Python/NumPy bool) choosing between `x` and `y`.\n"
    "    x: Values taken where `condition` is true.\n"
    "    y: Values taken where `condition` is false.\n\n"
    "Returns:\n"
    "    A lazy [`kol.Array`][kol.Array] of the broadcast shape and the dtype of `x`.\n\n"
    "Examples:\n"
    "    >>> c = np.array([True, False, True])\n"
    "    >>> kol.where(c, np.array([1, 2, 3]), np.array([10, 20, 30])).numpy()\n"
    "    array([ 1, 20,  3])\n"
    "    >>> kol.where(c, np.array([1.0, 2.0, 3.0]), 0.0).numpy()\n"
    "    array([1., 0., 3.])\n";

}  // namespace

// A plain `OpDef` without a method form, so it defines only the module function.
constinit const OpDef kWhereOp = {{"where", kParams}, kWhereDoc, where_body};

}  // namespace kol::py::ops::where
