// The machine-readable descriptions of the Python-visible items, made from the tables that
// register them (the module's registration list, the class's tables) and their annotations
// (py/util/type_hint.h), and of the types that exist for type checkers only.
//
// A description is one JSON object per item:
//   {"name": "roll" | "Array.roll", "kind": "function" | "method" | "class" | "property" | "attribute",
//    "parameters": [{"name", "kind": "positional_only" | "positional_or_keyword" | "keyword_only",
//                    "annotation"?, "default"?}, ...],   (functions and methods)
//    "returns": annotation,                               (functions, methods, properties, attributes)
//    "base": "BaseException",                             (an exception class)
//    "doc": the docstring as `__doc__` shows it,
//    "group": the title of its group in the API reference}    (functions and methods with a docstring)
// or, for a type checkers' dict type with no runtime object (the params dict's keys, from the
// table its parser reads, py/util/params.h):
//   {"name": "ArrayParams", "kind": "typed_dict", "fields": [{"name", "annotation"}, ...], "doc"}
// after the items of the registration list.
// A default is the Python text of the docstring's text signature ("None", "False", "0"). Building
// the descriptions checks each text signature against its table (names, kinds, which have
// defaults) and fails on any difference, so the two cannot drift.
#pragma once

#include <span>
#include <string>

#include "py/module.h"

namespace kol::py::type_hint {

// The descriptions of every item of the module's registration list `members`, in order (the
// class's members after the class), as a JSON array. Throws the internal failure when a
// docstring's text signature disagrees with its parameter table.
std::string describe_all(std::span<const ModuleMember> members);

}  // namespace kol::py::type_hint
