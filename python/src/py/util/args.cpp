/*
 * Matches Python calls against constant parameter tables and converts single arguments to C++
 * scalars. `parse_args` places positional arguments, then keywords, then checks counts and
 * omissions, and this order decides which error a call with several mistakes reports. The slots it
 * fills are borrowed references that callers pass on to the `extract_*` functions, which return a
 * value or leave an exception pending. `note_argument_error` then adds the argument's name to such
 * an exception.
 */
#include "py/util/args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kol/util/assert.h"
#include "py/util/numpy.h"
#include "py/util/pyref.h"

namespace kol::py {
namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (CPython's list of missing names).
std::string quoted_list(std::span<const char* const> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names are joined by " and " alone; with three, the second gets ", " and the last ", and
    // ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Kept out of line so that successful calls do not carry the formatting code. It returns false so
// that callers can return its result directly.
[[gnu::cold, gnu::noinline]] bool fail_missing(const Signature& sig, std::span<PyObject* const> out,
                                               ParamKind kind) {
  std::vector<const char*> missing;
  std::size_t i = 0;
  for (const Param& p : sig.params) {
    if (p.kind == kind && !p.has_default && out[i] == nullptr) missing.push_back(p.name);
    ++i;
  }
  raise_fmt(PyExc_TypeError, "{}() missing {} required {} argument{}: {}", sig.name, missing.size(),
            kind == ParamKind::KeywordOnly ? "keyword-only" : "positional", plural(missing.size()),
            quoted_list(missing));
  return false;
}

[[gnu::cold, gnu::noinline]] bool fail_too_many_positional(const Signature& sig, std::size_t npos,
                                                           std::size_t nrequired_pos, std::size_t given,
                                                           std::size_t kwonly_given) {
  std::string takes = npos == nrequired_pos ? fmt::format("{}", npos)
                                            : fmt::format("from {} to {}", nrequired_pos, npos);
  // Singular only for exactly one accepted argument; a range such as "from 0 to 1" takes the
  // plural.
  const bool plural_takes = npos != nrequired_pos || npos != 1;
  std::string kwonly;
  // Keyword-only arguments lengthen the message: "takes 1 positional argument but 2 positional
  // arguments (and 1 keyword-only argument) were given".
  if (kwonly_given > 0) {
    kwonly = fmt::format(" positional argument{} (and {} keyword-only argument{})", plural(given), kwonly_given,
                         plural(kwonly_given));
  }
  raise_fmt(PyExc_TypeError, "{}() takes {} positional argument{} but {}{} {} given", sig.name, takes,
            plural_takes ? "s" : "", given, kwonly, given == 1 && kwonly_given == 0 ? "was" : "were");
  return false;
}

}  // namespace

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> out) {
  const std::size_t nparams = sig.params.size();
  KOL_ASSERT(out.size() >= nparams, "{}(): {} argument slots for {} parameters", sig.name, out.size(), nparams);
  // Counts the leading positional parameters and stops at the first keyword-only one, so it relies
  // on the table listing them last.
  std::size_t npos = 0;
  std::size_t nrequired_pos = 0;
  for (const Param& p : sig.params) {
    if (p.kind != ParamKind::PositionalOrKeyword) break;
    ++npos;
    if (!p.has_default) ++nrequired_pos;
  }
  const auto given = static_cast<std::size_t>(nargs);
  // Surplus positional arguments are not stored, which keeps the writes inside `out`. They are
  // reported only after the keywords, whose errors come first.
  const std::size_t ncopy = given < npos ? given : npos;
  for (std::size_t i = 0; i < ncopy; ++i) out[i] = args[i];
  // Null marks a slot as not yet given; the duplicate and omission checks below depend on it.
  for (std::size_t i = ncopy; i < nparams; ++i) out[i] = nullptr;

  std::size_t kwonly_given = 0;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // `nparams` serves as "not found", being one past the last valid index.
      std::size_t idx = nparams;
      if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < nparams; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
            idx = i;
            break;
          }
        }
      }
      if (idx == nparams) {
        if (!PyUnicode_Check(key)) {
          raise_fmt(PyExc_TypeError, "{}() keywords must be strings", sig.name);
          return false;
        }
        // Uses the interpreter's own formatter because `%S` prints the key object itself.
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, key);
        return false;
      }
      if (out[idx] != nullptr) {
        raise_fmt(PyExc_TypeError, "{}() got multiple values for argument '{}'", sig.name, sig.params[idx].name);
        return false;
      }
      // In this calling convention keyword values follow the positional ones in `args`, in the
      // order of `kwnames`.
      out[idx] = args[nargs + k];
      if (sig.params[idx].kind == ParamKind::KeywordOnly) ++kwonly_given;
    }
  }

  if (given > npos) return fail_too_many_positional(sig, npos, nrequired_pos, given, kwonly_given);
  // Slots below `given` were filled by position, so only the rest can be empty.
  for (std::size_t i = given; i < npos; ++i) {
    if (out[i] == nullptr && !sig.params[i].has_default) {
      return fail_missing(sig, out, ParamKind::PositionalOrKeyword);
    }
  }
  for (std::size_t i = npos; i < nparams; ++i) {
    if (out[i] == nullptr && !sig.params[i].has_default) return fail_missing(sig, out, ParamKind::KeywordOnly);
  }
  return true;
}

namespace {

[[gnu::cold, gnu::noinline]] std::unexpected<PyErrorSet> fail_out_of_range() {
  return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

}  // namespace

// Goes through `__index__`, so a float is refused instead of truncated, and then narrows with a
// range check: 200 is an OverflowError for int8.
template <class T>
PyResult<T> extract_int(PyObject* o) {
  static_assert(std::numeric_limits<T>::is_integer && sizeof(T) <= 8);
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return py_error();
  if constexpr (std::is_signed_v<T>) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) return fail_out_of_range();
    // -1 is also a valid value, so only a pending exception tells a failure apart.
    if (v == -1 && PyErr_Occurred()) return py_error();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return fail_out_of_range();
    return static_cast<T>(v);
  } else {
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0 && s == -1 && PyErr_Occurred()) return py_error();
    if (overflow < 0 || (overflow == 0 && s < 0)) {
      return raise(PyExc_OverflowError, "can't convert negative int to unsigned");
    }
    unsigned long long v = static_cast<unsigned long long>(s);
    // Values from 2^63 to 2^64 - 1 overflow `long long` but fit uint64, so they are read again as
    // unsigned. Anything larger fails there too, and its error is replaced by the common message.
    if (overflow > 0) {
      v = PyLong_AsUnsignedLongLong(index.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return fail_out_of_range();
      }
    }
    if (v > std::numeric_limits<T>::max()) return fail_out_of_range();
    return static_cast<T>(v);
  }
}

// The template body is visible only in this source, so each supported width is instantiated here.
template PyResult<std::int8_t> extract_int<std::int8_t>(PyObject*);
template PyResult<std::int16_t> extract_int<std::int16_t>(PyObject*);
template PyResult<std::int32_t> extract_int<std::int32_t>(PyObject*);
template PyResult<std::int64_t> extract_int<std::int64_t>(PyObject*);
template PyResult<std::uint8_t> extract_int<std::uint8_t>(PyObject*);
template PyResult<std::uint16_t> extract_int<std::uint16_t>(PyObject*);
template PyResult<std::uint32_t> extract_int<std::uint32_t>(PyObject*);
template PyResult<std::uint64_t> extract_int<std::uint64_t>(PyObject*);

PyResult<bool> extract_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's scalar types must be loaded before the check below; Python bools have already returned
  // without needing them.
  if (!ensure_numpy()) return py_error();
  if (PyArray_IsScalar(o, Bool)) return PyArrayScalar_VAL(o, Bool) != 0;
  return raise_fmt(PyExc_TypeError, "'{}' object cannot be converted to 'bool'", Py_TYPE(o)->tp_name);
}

PyResult<double> extract_f64(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return py_error();
  return v;
}

PyResult<std::string_view> extract_str(PyObject* o) {
  if (!PyUnicode_Check(o)) return raise_fmt(PyExc_TypeError, "expected str, got {}", Py_TYPE(o)->tp_name);
  Py_ssize_t len = 0;
  // The length is in bytes and is kept, so text with embedded NUL characters is not cut short.
  const char* text = PyUnicode_AsUTF8AndSize(o, &len);
  if (text == nullptr) return py_error();
  return std::string_view(text, static_cast<std::size_t>(len));
}

void note_argument_error(const char* name) {
  // The exception is taken out first, because Python code should not be called while one is
  // pending.
  PyRef exception = take_exception();
  if (!exception) return;
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  PyRef done = note ? PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get())) : PyRef();
  // Discards an error from adding the note, so that the original exception is the one restored.
  if (!done) PyErr_Clear();
  restore_exception(std::move(exception));
}

}  // namespace kol::py
