// The one argument parser of the binding layer and the scalar argument conversions.
//
// A function or method describes its parameters once, as a constant table of `Param` (name and
// kind: positional-or-keyword or keyword-only, with or without a default) wrapped in a `Signature`
// with the name shown in messages. `parse_args` matches a METH_FASTCALL | METH_KEYWORDS call
// against it and fills one slot per parameter with a borrowed reference (valid for the duration
// of the call), or nullptr for an omitted parameter with a default; the caller applies defaults
// (a passed None is handed over as None). Mismatched calls raise TypeError in CPython's wording
// for Python functions, checked in CPython's order: an unexpected keyword or a keyword that repeats
// a positional argument (in keyword order), too many positional arguments, missing required
// positional arguments, missing required keyword-only arguments, e.g.
//   "compact() got an unexpected keyword argument 'x'"
//   "compact() got multiple values for argument 'array'"
//   "compact() takes 1 positional argument but 2 were given"
//   "compact() missing 1 required positional argument: 'array'"
// Table rules: positional-or-keyword parameters come first, and among them those without a
// default precede those with one; names are ASCII. Methods pass only the arguments after self
// and name the signature "Array.method" if that is how messages should read.
//
// Scalar conversions: integers through the interpreter's index protocol with a range check
// (TypeError for a non-integer, OverflowError outside the width); bools from a Python bool or a
// NumPy bool scalar only; 64-bit floats from a float or an int (None refused); text from a str.
//
// Argument notes: every conversion of a named argument that fails (these scalar conversions, and
// any other a body makes of an argument: a dtype, the params dict, a path, a bound) goes through
// `noted` (a bare C-API failure through `note_argument_error`), so that its exception, of whatever
// class, keeps its type and message and carries the note "while processing '{name}'" (Python's
// `add_note`).
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "py/util/error.h"
#include "py/util/type_hint.h"

namespace kol::py {

enum class ParamKind : std::uint8_t { PositionalOrKeyword, KeywordOnly };

struct Param {
  const char* name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  bool has_default = false;
  const char* annotation = type_hint::kAny;  // published annotation (py/util/type_hint.h)
};

// Shorthands for tables: a required positional-or-keyword parameter, one with a default, a
// keyword-only parameter with a default, and a required keyword-only parameter.
constexpr Param arg(const char* name, const char* annotation = type_hint::kAny) {
  return {name, ParamKind::PositionalOrKeyword, false, annotation};
}
constexpr Param arg_opt(const char* name, const char* annotation = type_hint::kAny) {
  return {name, ParamKind::PositionalOrKeyword, true, annotation};
}
constexpr Param kwarg_opt(const char* name, const char* annotation = type_hint::kAny) {
  return {name, ParamKind::KeywordOnly, true, annotation};
}
constexpr Param kwarg(const char* name, const char* annotation = type_hint::kAny) {
  return {name, ParamKind::KeywordOnly, false, annotation};
}

struct Signature {
  const char* name;              // shown as "{name}()" in messages
  std::span<const Param> params;
  const char* returns = type_hint::kArray;  // published annotation of the result
};

// Matches the call; `out` has one slot per parameter. Returns false with TypeError set.
[[nodiscard]] bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              std::span<PyObject*> out);

// nullptr for an omitted argument and for None.
inline PyObject* none_as_null(PyObject* o) { return o == Py_None ? nullptr : o; }

// Integer conversion for T in {i8, i16, i32, i64, u8, u16, u32, u64}: accepts int and its
// subclasses (bool included) and objects implementing __index__; TypeError otherwise (the
// interpreter's own), OverflowError outside T.
template <class T>
PyResult<T> extract_int(PyObject* o);

// A Python bool or a NumPy bool scalar; anything else (an int included) is a TypeError.
PyResult<bool> extract_bool(PyObject* o);

// A float or an int (anything with __float__ or __index__); None and other types are a TypeError.
PyResult<double> extract_f64(PyObject* o);

// The UTF-8 text of a Python str (borrowed from the object, valid while it lives); TypeError
// "expected str, got {type}" for anything else, ValueError for a str that is not valid UTF-8.
PyResult<std::string_view> extract_str(PyObject* o);

// Adds the note "while processing '{name}'" to the pending exception, keeping its type and message.
// Should adding the note fail, the original exception stays pending without it.
void note_argument_error(const char* name);

// `converted`, the result of converting the argument `name`, returned as it is; a failure first
// gets the note of `note_argument_error`:
//   auto dim = noted("dim", extract_int<std::int32_t>(slots[1]));
template <class T>
PyResult<T> noted(const char* name, PyResult<T> converted) {
  if (!converted) note_argument_error(name);
  return converted;
}

// A refusal of the argument `name` raised in place: `return noted("out", raise(...))`.
inline std::unexpected<PyErrorSet> noted(const char* name, std::unexpected<PyErrorSet> refused) {
  note_argument_error(name);
  return refused;
}

}  // namespace kol::py
