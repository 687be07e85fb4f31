// Python errors inside the binding layer, the one conversion of core errors, and the exception
// barrier of every entry point.
//
// Convention: a binding function that fails has set a Python exception on the calling thread and
// returns nullptr (object results), -1 (int and Py_ssize_t results) or `std::unexpected(PyErrorSet)`
// (`PyResult<T>`, for C++ values), exactly as CPython does. A caller that sees the failure returns
// it on unchanged or clears the exception; nothing else records it.
//
// Every core `Error` becomes `RuntimeError` carrying its bare message (`into_py_result`,
// `raise_error`), except a chain too deep for the thread's stack (kind TooDeep), which becomes
// `RecursionError`. No C++ exception may cross into CPython: every function that
// CPython calls runs its body through `barrier` (or one of the entry adaptors below), which turns
// std::bad_alloc into MemoryError, kol::InternalError into the internal-failure exception with
// its text (after a one-line report on standard error), and any other C++ exception into
// SystemError.
#pragma once

#include <Python.h>
#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kol/error.h"
#include "py/util/pyref.h"

namespace kol::py {

// The failure marker: a Python exception is set on the calling thread.
struct PyErrorSet {};

template <class T>
using PyResult = Expected<T, PyErrorSet>;
using PyStatus = PyResult<void>;

inline std::unexpected<PyErrorSet> py_error() { return std::unexpected(PyErrorSet{}); }

// Sets an exception of class `type` whose single argument is `message` as a str (decoded as UTF-8,
// invalid bytes replaced), and returns the failure marker.
[[gnu::cold]] std::unexpected<PyErrorSet> raise(PyObject* type, std::string_view message);

template <class... Args>
[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> raise_fmt(PyObject* type, fmt::format_string<Args...> f,
                                                                   Args&&... args) {
  return raise(type, fmt::format(f, std::forward<Args>(args)...));
}

// The class a core error becomes: RecursionError for kind TooDeep, else RuntimeError. Borrowed.
PyObject* error_type(const Error& error);

// An exception of `error_type(error)` with the core error's message (its display form: no kind,
// no prefix).
[[gnu::cold]] std::unexpected<PyErrorSet> raise_error(const Error& error);

// A success unchanged; a core error raised as `raise_error` does.
template <class T>
PyResult<T> into_py_result(Result<T>&& result) {
  if (result) [[likely]] {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return raise_error(result.error());
}

// Takes the pending exception (normalised, traceback attached) off the thread and returns it;
// empty when none is set.
PyRef take_exception();

// Sets a taken exception pending again, unchanged (its traceback included). Precondition: none is
// set and `exception` is not empty.
void restore_exception(PyRef exception);

// An exception object rendered as "<qualified type name>: <str(exception)>"; a part that cannot
// be rendered reads "?" (and its failure is cleared).
std::string render_exception(PyObject* exception);

// The pending exception rendered as above, then cleared. Precondition: an exception is set. Used
// by wrappers that replace an error by their own text.
std::string take_error_text();

// True when the pending exception is an instance of `type` (or of a subclass of it).
inline bool error_matches(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// The class of the internal-failure exception, `kol.InternalFailure`: derived directly from
// BaseException, so that `except Exception` does not catch it (`except kol.InternalFailure`
// catches it alone). Borrowed, made on first use; nullptr with an exception set if making it fails.
PyObject* internal_failure_type();
// Its docstring, which its description repeats.
extern const char* const kInternalFailureDoc;

// Translates the C++ exception being handled into a Python exception. Call only inside a catch
// block.
void set_error_from_current_exception() noexcept;

namespace detail {
template <class R>
struct FailureValue;
template <class T>
struct FailureValue<T*> {
  static T* get() { return nullptr; }
};
template <std::signed_integral T>
struct FailureValue<T> {
  static T get() { return T(-1); }
};
template <class T>
struct FailureValue<PyResult<T>> {
  static PyResult<T> get() { return py_error(); }
};
}  // namespace detail

// Runs `f` and returns its result; a C++ exception escaping `f` becomes a Python exception and the
// result is the failure value of the return type (nullptr, -1 or the failure marker).
template <class F>
auto barrier(F&& f) noexcept -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return detail::FailureValue<R>::get();
  }
}

// Entry adaptors for method tables: `fastcall_entry<&impl>` has the METH_FASTCALL | METH_KEYWORDS
// signature and runs `impl` (same signature, may throw) inside the barrier; `noargs_entry<&impl>`
// and `onearg_entry<&impl>` do the same for METH_NOARGS and METH_O.
template <PyObject* (*Impl)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return barrier([&] { return Impl(self, args, nargs, kwnames); });
}
template <PyObject* (*Impl)(PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return barrier([&] { return Impl(self); });
}
template <PyObject* (*Impl)(PyObject*, PyObject*)>
PyObject* onearg_entry(PyObject* self, PyObject* arg) noexcept {
  return barrier([&] { return Impl(self, arg); });
}

}  // namespace kol::py
