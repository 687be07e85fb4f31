// The NumPy C API for the binding layer. Include this header (never numpy/arrayobject.h directly)
// so every translation unit shares one API table: the table is defined and imported only in
// numpy.cpp. `ensure_numpy()` imports it on first use, once per process, safe to call from any
// attached thread at any time; it returns true when the table is ready, or false with the import's
// exception set. Every NumPy API call must be preceded, on some path of the same thread, by a
// successful `ensure_numpy()` (a NumPy object in hand does not prove that the table is loaded).
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kol_ARRAY_API
#ifndef KOL_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace kol::py {

[[nodiscard]] bool ensure_numpy();

}  // namespace kol::py
