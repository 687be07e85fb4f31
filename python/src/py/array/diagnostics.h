// The private module function `_diagnostics(array, name, value=None)`, kept out of `__all__` and off the
// class: what the tests ask of an array's internals. "cached_read_contexts" gives the number of
// read contexts the array keeps for reuse (0 or 1); "pooled_bytes" the free bytes the pool of its
// kept context holds (0 without one); "read_stats" the counts of what the reads through that
// context computed and decoded, as a dict (`storage::SharedReadStats` and the pool's peak);
// "kept_results_bound" sets that context's bound on kept results to `value` bytes (a context is
// made for both where the array has none); "record_evaluations" makes that context list what it
// evaluates from then on, which "recorded_evaluations" gives as (node id, node name, region)
// tuples; "internal_failure_view" gives a view whose
// reads fail internally after reading the array, to show how a broken invariant travels out of a
// read. Any other name is a ValueError, a first argument that is not a `kol.Array` a TypeError.
#pragma once

#include <Python.h>

namespace kol::py::array {

// Registration-list entry: the function bound to `module`.
PyObject* make_diagnostics(PyObject* module);

}  // namespace kol::py::array
