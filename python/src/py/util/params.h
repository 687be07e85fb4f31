// The `params` argument of `compact`, `Array.compact`, `asarray`, `read_array` and `write_array`:
// `resolve_array_params` reads a dict with the keys block_shape, block_shape_fixed_dims,
// block_size, read_size, codec, compression_level and filters into one `ArrayParams` (unset fields
// stay unset; a None value counts as absent). Any of codec, compression_level or filters makes the
// encoder setting present with the defaults (level 3, byte shuffle) before its own part is applied,
// so a source's encoder is inherited during compaction only when none of them is given. Only types
// and single values are judged here; lengths against an array's dims are checked when the params
// are applied to a shape. Refusals: TypeError "{key} must be of type {type}: {Error}: {text}" for
// a value that does not convert (keys checked in the order above), TypeError "Unexpected array
// params kwargs: {sorted keys}", ValueError for a bad read_size tuple, codec or filter name, or a
// block_shape / block_shape_fixed_dims list longer than NDIM_MAX, RuntimeError for the encoder's
// own range checks. Each refusal carries the note naming the argument `params` (py/util/args.h).
// The dict is never modified. The keys' table also gives the type stub its `ArrayParams`, so the
// parser and what type checkers accept are one list.
#pragma once

#include <Python.h>

#include "kol/storage/params.h"
#include "py/util/error.h"

namespace kol::py {

// One known key of the dict: its name, the type word of its conversion's TypeError, and the
// published annotation of its value (py/util/type_hint.h; None is part of it, since a None value
// counts as absent).
struct ArrayParamsKey {
  const char* name;
  const char* type_word;
  const char* annotation;
};

// The known keys in the order their values are converted.
inline constexpr ArrayParamsKey kArrayParamsKeys[] = {
    {"block_shape", "Vec<u32>",
     "typing.Sequence[typing.SupportsIndex] | numpy.ndarray[typing.Any, numpy.dtype[numpy.integer[typing.Any]]] | None"},
    {"block_shape_fixed_dims", "Vec<bool>",
     "typing.Sequence[bool | numpy.bool_] | numpy.ndarray[typing.Any, numpy.dtype[numpy.bool_]] | None"},
    {"block_size", "u64", "typing.SupportsIndex | None"},
    {"read_size", "ItemOrTuple<u64>",
     "typing.SupportsIndex | tuple[typing.SupportsIndex] | tuple[typing.SupportsIndex, typing.SupportsIndex] | None"},
    {"codec", "String", "typing.Literal['zstd'] | None"},
    {"compression_level", "i32", "typing.SupportsIndex | None"},
    {"filters", "Vec<String>", "typing.Sequence[typing.Literal['byte-shuffle', 'bit-shuffle']] | None"},
};

// The docstring of the stub's `ArrayParams`.
inline constexpr const char* kArrayParamsDoc =
    "The keys of the `params` argument of compact, Array.compact, asarray, read_array and\n"
    "write_array, each optional; a None value counts as absent.";

// `params`: nullptr (argument omitted), None, or a dict (or a subclass); anything else is a
// TypeError. Runs with the interpreter attached.
PyResult<storage::ArrayParams> resolve_array_params(PyObject* params);

}  // namespace kol::py
