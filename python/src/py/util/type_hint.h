// The published annotations of the Python-visible items and their machine-readable descriptions.
//
// Annotations are Python typing text, valid in the type stub's namespace (which imports `typing`,
// `os` and `numpy` and defines `Array`). Parameter tables (`Param`, `Signature`) carry them next to
// the names and kinds the argument parser uses, so the parser, the docstrings' text signatures and
// the descriptions are one table.
//
// A description is one JSON object per item:
//   {"name": "roll" | "Array.roll", "kind": "function" | "method" | "class" | "property" | "attribute",
//    "parameters": [{"name", "kind": "positional_only" | "positional_or_keyword" | "keyword_only",
//                    "annotation"?, "default"?}, ...],   (functions and methods)
//    "returns": annotation,                               (functions, methods, properties, attributes)
//    "doc": the docstring as `__doc__` shows it}
// A default is the Python text of the docstring's text signature ("None", "False", "0"). Building
// the descriptions checks each text signature against its table (names, kinds, which have
// defaults) and fails on any difference, so the two cannot drift.
#pragma once

#include <span>
#include <string>

namespace kol::py {
struct ModuleMember;
}

namespace kol::py::type_hint {

inline constexpr const char* kAny = "typing.Any";
inline constexpr const char* kArray = "Array";
inline constexpr const char* kNone = "None";
inline constexpr const char* kBool = "bool";
inline constexpr const char* kStr = "str";
inline constexpr const char* kIndex = "typing.SupportsIndex";
inline constexpr const char* kIndexOrNone = "typing.SupportsIndex | None";
inline constexpr const char* kIndices = "typing.SupportsIndex | tuple[typing.SupportsIndex, ...]";
inline constexpr const char* kIndicesOrNone = "typing.SupportsIndex | tuple[typing.SupportsIndex, ...] | None";
inline constexpr const char* kIndexSequenceOrNone = "typing.Sequence[typing.SupportsIndex] | None";
inline constexpr const char* kFloatOrIndex = "typing.SupportsFloat | typing.SupportsIndex";
inline constexpr const char* kFloatOrIndexOrNone = "typing.SupportsFloat | typing.SupportsIndex | None";
inline constexpr const char* kParams = "dict[str, typing.Any] | None";
inline constexpr const char* kArrays = "typing.Sequence[typing.Any]";
inline constexpr const char* kPath = "str | os.PathLike[str]";

// The descriptions of every item of the module's registration list `members`, in order (the
// class's members after the class), as a JSON array. Throws the internal failure when a
// docstring's text signature disagrees with its parameter table.
std::string describe_all(std::span<const ModuleMember> members);

}  // namespace kol::py::type_hint
