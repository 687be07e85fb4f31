// The published annotations of the Python-visible items: Python typing text, valid in the type
// stub's namespace (which imports `typing`, `os` and `numpy` and defines `Array` and the params
// dict's `ArrayParams`, py/util/params.h). Parameter tables
// (`Param`, `Signature`) carry them next to the names and kinds the argument parser uses, so the
// parser, the docstrings' text signatures and the descriptions (py/describe.h) are one table.
#pragma once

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
inline constexpr const char* kParams = "ArrayParams | None";
inline constexpr const char* kArrays = "typing.Sequence[typing.Any]";
inline constexpr const char* kPath = "str | os.PathLike[str]";

}  // namespace kol::py::type_hint
