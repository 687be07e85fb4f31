/*
 * Moves errors between C++ and the Python thread state. Core errors and messages go in through
 * `raise`, C++ exceptions through `set_error_from_current_exception`, and a pending Python
 * exception can be taken off, put back or rendered as text. The helpers follow one rule: a
 * reported failure leaves a Python exception pending, while a failure inside rendering is cleared.
 * Version checks hide the change from the (type, value, traceback) triple to a single exception
 * object in Python 3.12.
 */
#include "py/util/error.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <new>

#include "kol/util/alloc_failure.h"
#include "kol/util/assert.h"

namespace kol::py {

std::unexpected<PyErrorSet> raise(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());  // else the decoder's MemoryError stays set
  return py_error();
}

PyObject* error_type(const Error& error) {
  return error.kind() == ErrorKind::TooDeep ? PyExc_RecursionError : PyExc_RuntimeError;
}

std::unexpected<PyErrorSet> raise_error(const Error& error) { return raise(error_type(error), error.message()); }

PyRef take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return PyRef();
  // A fetched value may still be a bare argument or null; normalising makes it an instance of the
  // type. Only the value is returned, so the traceback has to be attached to it before the other
  // two references are dropped.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // PyErr_Restore takes over all three references. The type is borrowed from the value and needs
  // its own count, while PyException_GetTraceback already returns a new reference.
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

std::string render_exception(PyObject* exception) {
  std::string out;
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
  const char* name = qualname && PyUnicode_Check(qualname.get()) ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  // Rendering can run arbitrary Python code, such as a user-defined `__str__`. Its failure must
  // not stay pending, because the caller receives a normal string.
  if (name == nullptr) PyErr_Clear();
  out += name ? name : "?";
  out += ": ";
  PyRef text = PyRef::steal(PyObject_Str(exception));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s == nullptr) PyErr_Clear();
  out += s ? s : "?";
  return out;
}

std::string take_error_text() {
  // Taken off the thread before rendering, so the Python calls made there start with no exception
  // pending.
  PyRef exception = take_exception();
  if (!exception) return "?";
  return render_exception(exception.get());
}

const char* const kInternalFailureDoc =
    "A broken invariant inside kol (a bug, or an integer division failure). It derives from\n"
    "BaseException, so `except Exception` does not hide it; the arrays involved stay usable.";

PyObject* internal_failure_type() {
  static std::atomic<PyObject*> type{nullptr};
  PyObject* t = type.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  PyObject* made = PyErr_NewExceptionWithDoc(
      "kol.InternalFailure", kInternalFailureDoc, PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  // Two threads may both find null and build a class. The first to publish wins; the exchange
  // writes the winner into the other's `expected`, and that thread drops its own copy, so callers
  // share one class and `except` matches it.
  if (type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;  // kept for the process
  Py_DECREF(made);
  return expected;
}

void raise_internal_failure(std::string_view message) {
  // The report goes to the process's standard error first, so that it is seen even when the
  // exception is caught far away.
  std::fprintf(stderr, "kol: internal failure: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the error of making the type stays set
  raise(type, message);
}

void set_error_from_current_exception() noexcept {
  try {
    try {
      // Rethrows the exception being handled so that the clauses below can sort it by type. The
      // specific types must stand before std::exception, which would otherwise catch them first.
      // The outer try exists because building a message can itself throw, and nothing may leave a
      // noexcept function.
      throw;
    } catch (const std::bad_alloc& e) {
      raise(PyExc_MemoryError, dynamic_cast<const AllocationFailure*>(&e) ? e.what() : "failed to allocate memory");
    } catch (const InternalError& e) {
      raise_internal_failure(e.what());
    } catch (const std::exception& e) {
      raise(PyExc_SystemError, std::string("internal error: ") + e.what());
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
    }
  } catch (...) {
    // Building the message failed (allocation): the report degrades to MemoryError.
    PyErr_NoMemory();
  }
}

}  // namespace kol::py
