// One definition per Python-visible operation, from which its module function and its `Array`
// method are made. A family writes, per operation, one constant `OpDef` or `MethodOpDef` (the
// function's signature and docstring, the method form of a `MethodOpDef`, and the body) and lists
// it in its header's array of definitions (`kDefinitions`; `k<Header>Definitions` in the shape
// headers, which share one namespace). The one list of operations (py/operations.h) names each
// definition once, a `MethodOpDef` also in the class's order, as those arrays demand at compile
// time. Argument matching, the exception barrier and the mapping of method arguments onto the
// body's slots live here once; a body only converts its arguments and calls the core.
//
// Body contract: `body(slots)` gets one borrowed slot per function parameter, in the function's
// order (nullptr for an omitted parameter that has a default; a passed None stays None), and
// returns a new reference or nullptr with a Python exception set. It runs attached and may throw
// (the barrier converts). A method form lists, for each of its parameters after self, the function
// slot it fills; self fills slot 0; slots it does not list stay omitted.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>

#include "kol/util/assert.h"
#include "py/util/module_function.h"
#include "py/util/args.h"
#include "py/util/error.h"

namespace kol::py::ops {

// True when `o` is a `kol.Array` (the class's own test, declared here so that definitions need not
// include the class).
bool is_kol_array(PyObject* o);

inline constexpr std::size_t kMaxOpParams = 8;

using OpBody = PyObject* (*)(std::span<PyObject* const> slots);

struct MethodForm {
  Signature signature;                 // the method's name and its parameters after self
  std::span<const std::uint8_t> slots; // the function slot of each of them
  const char* doc;                     // starts with "{method}($self, ...)\n--\n\n"
};

// An operation without a method form. One with a method form is a `MethodOpDef`, so that its
// declaration alone tells the one list of operations (py/operations.h) whether the class must give
// it a method, and the list checks that at compile time.
struct OpDef {
  constexpr OpDef(Signature function, const char* doc, OpBody body) : function(function), doc(doc), body(body) {}

  Signature function;                  // name and parameters of the module function
  const char* doc;                     // starts with "{name}(...)\n--\n\n"
  OpBody body;
  const MethodForm* method = nullptr;  // no method when null

 protected:
  constexpr OpDef(Signature function, const char* doc, OpBody body, const MethodForm& method)
      : function(function), doc(doc), body(body), method(&method) {}
};

// An operation with a method form (never null: a null form fails its constant initialisation).
struct MethodOpDef : OpDef {
  constexpr MethodOpDef(Signature function, const char* doc, OpBody body, const MethodForm* method)
      : OpDef(function, doc, body, *method) {}
};

namespace detail {

template <const auto& D>
PyObject* function_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, kMaxOpParams> slots{};
  const std::size_t n = D.function.params.size();
  KOL_ASSERT(n <= kMaxOpParams, "{}: too many parameters", D.function.name);
  if (!parse_args(D.function, args, nargs, kwnames, std::span(slots).first(n))) return nullptr;
  return D.body(std::span<PyObject* const>(slots).first(n));
}

template <const auto& D>
PyObject* method_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const MethodForm& m = *D.method;
  std::array<PyObject*, kMaxOpParams> given{};
  std::array<PyObject*, kMaxOpParams> slots{};
  const std::size_t n = m.signature.params.size();
  if (!parse_args(m.signature, args, nargs, kwnames, std::span(given).first(n))) return nullptr;
  slots[0] = self;
  for (std::size_t i = 0; i < n; ++i) slots[m.slots[i]] = given[i];
  return D.body(std::span<PyObject* const>(slots).first(D.function.params.size()));
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_cfunction(FastCall f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

}  // namespace detail

// Operator slots of `kol.Array` made from a definition whose body takes the operands in order.
// Binary slots serve the normal and the reflected form, keeping the written order: the body runs
// when either operand is a `kol.Array` (its errors propagate; it never returns NotImplemented),
// and NotImplemented is returned only when neither is.
template <const auto& D>
PyObject* binary_slot(PyObject* x, PyObject* y) noexcept {
  if (!is_kol_array(x) && !is_kol_array(y)) Py_RETURN_NOTIMPLEMENTED;
  return barrier([&] {
    PyObject* const slots[] = {x, y};
    return D.body(std::span<PyObject* const>(slots));  // g++ 12 decays the array in the implicit form
  });
}

// `**`, with the modulo of three-argument pow() refused.
template <const auto& D>
PyObject* power_slot(PyObject* x, PyObject* y, PyObject* modulo) noexcept {
  if (!is_kol_array(x) && !is_kol_array(y)) Py_RETURN_NOTIMPLEMENTED;
  if (modulo != Py_None) {
    PyErr_SetString(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
    return nullptr;
  }
  return binary_slot<D>(x, y);
}

template <const auto& D>
PyObject* unary_slot(PyObject* x) noexcept {
  return barrier([&] {
    PyObject* const slots[] = {x};
    return D.body(std::span<PyObject* const>(slots));  // g++ 12 decays the array in the implicit form
  });
}

// A read-only property of `kol.Array` (the getter of a getset entry) from a definition whose body
// takes the array alone.
template <const auto& D>
PyObject* property_getter(PyObject* self, void*) noexcept {
  return unary_slot<D>(self);
}

// Registration-list entry: the module function of `D`.
template <const auto& D>
PyObject* make_function(PyObject* module) {
  static PyMethodDef def = {D.function.name, detail::as_cfunction(&fastcall_entry<&detail::function_impl<D>>),
                            METH_FASTCALL | METH_KEYWORDS, D.doc};
  return make_module_function(module, &def);
}


}  // namespace kol::py::ops
