/*
 * Binds an element-wise tolerance test to Python as a two-operand operation with two extra scalar
 * arguments. A call first reads both tolerances as typed scalars, then extracts and broadcasts the
 * operands and hands everything to the dispatch table. The entry chosen for element type T turns
 * the tolerances into T's component type, so that conversion has to wait until the common type is
 * known. A failing step leaves a Python error set and the body returns null; success gives an
 * Array around an unread node.
 */
#include <Python.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "kol/ops/approx/approx.h"
#include "kol/ops/cast/convert.h"
#include "kol/ops/elementwise/accepts.h"
#include "py/array/array.h"
#include "py/ops/approx.h"
#include "py/ops/common/binary.h"
#include "py/ops/common/entries.h"
#include "py/util/args.h"

namespace kol::py::ops::approx {

// The tolerances of one `isclose` call, as given (converted by the entry).
struct ApproxEqualArgs {
  // Must be real even for complex element types, since `tolerances` sends it through `cast_tol` in
  // both of its branches.
  common::operand::Scalar rtol;
  // May be complex when the chosen element type is complex; for a real element type `cast_tol`
  // refuses it.
  common::operand::Scalar atol;
};

namespace isclose {
namespace {

using common::CastKind;
using common::OpFnDescriptor;
using common::operand::Scalar;
using kol::ops::approx::ApproxEqKernel;
using K = ScalarKind;
constexpr auto kSafe = common::CastRule::Safe;

// Sets the Python error itself; the returned value just tells the callers that one is pending.
[[gnu::cold]] std::unexpected<PyErrorSet> complex_tolerance() {
  return raise(PyExc_TypeError, "a complex can't be cast to a real type for rtol or atol");
}

// One real tolerance in the component type C by the cast rules (integers to the nearest single
// value before f16, doubles to f32 before f16).
template <class C>
PyResult<C> cast_tol(const Scalar& s) {
  // The explicit return type is needed because the branches yield different types, an error value
  // in one and a converted number in the others.
  return std::visit(
      [](const auto& v) -> PyResult<C> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Scalar::Complex>) {
          return complex_tolerance();
        } else if constexpr (std::is_same_v<V, Scalar::Bool>) {
          return kol::ops::cast::convert<C>(Bool(v.value));
        } else {
          // The value goes in with the type it is held in, so `convert` can tell an integer source
          // from a double and round accordingly.
          return kol::ops::cast::convert<C>(v.value);
        }
      },
      s.value);
}

// The tolerances in T's component type; a real `atol` serves both parts of a complex type, a
// complex one gives each part its own.
template <class T>
PyResult<ApproxEqKernel<T>> tolerances(const ApproxEqualArgs& args) {
  if constexpr (kol::ops::ComplexFloat<T>) {
    using C = decltype(T::re);
    // Cast before `atol`, so when both are unusable the error is about `rtol`.
    auto rtol = noted("rtol", cast_tol<C>(args.rtol));
    if (!rtol) return py_error();
    ApproxEqKernel<T> kernel{};
    kernel.rtol = *rtol;
    // Looked at before any cast, because `cast_tol` would refuse a complex value. With atol =
    // 0.1+0.2j the real parts get 0.1 and the imaginary parts 0.2.
    if (const auto* c = std::get_if<Scalar::Complex>(&args.atol.value)) {
      kernel.atol_re = kol::ops::cast::convert<C>(c->re);
      kernel.atol_im = kol::ops::cast::convert<C>(c->im);
    } else {
      auto atol = noted("atol", cast_tol<C>(args.atol));
      if (!atol) return py_error();
      kernel.atol_re = kernel.atol_im = *atol;
    }
    return kernel;
  } else {
    auto rtol = noted("rtol", cast_tol<T>(args.rtol));
    if (!rtol) return py_error();
    auto atol = noted("atol", cast_tol<T>(args.atol));
    if (!atol) return py_error();
    // The order is rtol, then atol; both have type T, so a swap would compile without complaint.
    return ApproxEqKernel<T>{*rtol, *atol};
  }
}

template <class T>
struct ApproxEqEntry {
  static PyResult<storage::ArrayStorageAny> build(std::array<storage::ArrayStorageAny, 2>&& arrays,
                                                  const ApproxEqualArgs& args) {
    // Done before the arrays are moved into the builder, so a refused tolerance builds no node.
    auto kernel = tolerances<T>(args);
    if (!kernel) return py_error();
    // Indexed by the kind's numeric value. There is no null check here because the table is made
    // from the kinds that `Approximates` accepts.
    const auto build = kol::ops::approx::kApproxEqRow[static_cast<std::size_t>(kind_of<T>)];
    return into_py_result(build(std::move(arrays[0]), std::move(arrays[1]), *kernel));
  }
};

// What the tolerance test is built for, as a kernel: two operands of a type with a tolerance test.
struct Approximates {
  // Declared without a body: it exists to be asked which T satisfy the constraint, not to be run.
  template <class T>
    requires kol::ops::Accepts<ApproxEqKernel<T>, T, T>
  void operator()(T, T) const;
};

}  // namespace

// Narrowest first (the kind order is f16, f32, f64, Complex<f32>, Complex<f64> here): the first
// entry both operands reach is their common type.
constinit const common::OpDescriptor<2, ApproxEqualArgs> DISPATCH_TABLE = {
    "isclose", common::kTypedEntries<2, ApproxEqualArgs, ApproxEqEntry, kSafe,
                                     common::kAcceptedKinds<Approximates, 2, common::kKindOrder>>};

}  // namespace isclose

namespace {

// The tolerances are taken (and refused) before the operands.
PyObject* isclose_body(std::span<PyObject* const> slots) {
  // Slots follow the order of `kParams`: 0 and 1 are the operands, 2 and 3 the tolerances.
  auto rtol = noted("rtol", common::operand::Scalar::from_any(slots[2]));
  if (!rtol) return nullptr;
  auto atol = noted("atol", common::operand::Scalar::from_any(slots[3]));
  if (!atol) return nullptr;
  auto operands = common::binary_operands(slots[0], slots[1]);
  if (!operands) return nullptr;
  // The tolerances travel as given; the entry that gets picked converts them.
  auto node = isclose::DISPATCH_TABLE.dispatch_args(std::move(*operands), ApproxEqualArgs{*rtol, *atol});
  if (!node) return nullptr;
  return py::array::wrap(std::move(*node));
}

constexpr Param kParams[] = {arg("a"), arg("b"), arg("rtol"), arg("atol")};

// The first line and the `--` form the signature header that CPython splits off as
// `__text_signature__`. In the example, 2.0 and 2.01 differ by 0.01, within 0.02, while 3.0 and
// 4.0 differ by 1.
constexpr const char* kIscloseDoc =
    "isclose(a, b, rtol, atol)\n--\n\n"
    "Element-wise approximate equality test, analogous to `numpy.isclose`.\n\n"
    "Two elements `x` and `y` are close when they are equal (IEEE equality: `-0.0` equals `0.0`,\n"
    "equal infinities are equal), or when neither is infinite and\n"
    "`|x - y| <= atol` or `|x - y| <= rtol * max(|x|, |y|)`. Unlike `numpy.isclose` the test is\n"
    "symmetric in `a` and `b`. A NaN is never close to anything, itself included. Complex elements\n"
    "are close when their real parts and their imaginary parts are, each part judged on its own\n"
    "magnitudes.\n\n"
    "Supported dtypes: all integer, floating-point, complex and bool types. The operands are\n"
    "tested in the narrowest of `f16`, `f32`, `f64`, `complex64`, `complex128` that both reach\n"
    "under the Safe casting rules (`i8` in `f16`, `i16` in `f32`, `i32` and `i64` in `f64`).\n"
    "`f16` forms the difference and `rtol * max(|x|, |y|)` in `f32` and rounds each to `f16`.\n\n"
    "**Tolerances**: `rtol` and `atol` are Python or NumPy scalars (bool, int, float), converted\n"
    "once to the component type of the test (to `f16` through `f32`). For complex operands `atol`\n"
    "may be complex: its real part bounds the real parts, its imaginary part the imaginary parts.\n"
    "They are not validated: a negative or NaN tolerance never passes a pair on its own.\n\n"
    "**Broadcasting**: shapes are broadcast to a common shape following NumPy rules.\n\n"
    "Args:\n"
    "    a: First operand: a kol.Array, a NumPy array or scalar, or a Python scalar.\n"
    "    b: Second operand, likewise.\n"
    "    rtol: Relative tolerance.\n"
    "    atol: Absolute tolerance (complex allowed for complex operands).\n\n"
    "Returns:\n"
    "    A lazy [`kol.Array`][kol.Array] of the broadcast shape and dtype bool.\n\n"
    "Raises:\n"
    "    TypeError: a tolerance that is not a scalar, or a complex tolerance where it cannot apply.\n"
    "    RuntimeError: shapes that do not broadcast.\n\n"
    "Examples:\n"
    "    >>> kol.isclose(np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.01, 4.0]), 0.0, 0.02).numpy()\n"
    "    array([ True,  True, False])\n";

}  // namespace

// A namespace-scope const has internal linkage unless an extern declaration precedes it, so this
// definition relies on approx.h being included above.
constinit const OpDef kIscloseOp = {{"isclose", kParams}, kIscloseDoc, isclose_body};

}  // namespace kol::py::ops::approx
