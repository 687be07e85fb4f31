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
// The dict is never modified.
#pragma once

#include <Python.h>

#include "kol/storage/params.h"
#include "py/util/error.h"

namespace kol::py {

// `params`: nullptr (argument omitted), None, or a dict (or a subclass); anything else is a
// TypeError. Runs with the interpreter attached.
PyResult<storage::ArrayParams> resolve_array_params(PyObject* params);

}  // namespace kol::py
