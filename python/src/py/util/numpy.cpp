// The one translation unit that defines the NumPy API table and imports it.
#define KOL_NUMPY_DEFINE_API
#include "py/util/numpy.h"

#include <atomic>

namespace kol::py {
namespace {

std::atomic<bool> g_numpy_ready{false};

#ifdef Py_GIL_DISABLED
// Serialises the import on free-threaded builds. A PyMutex detaches a waiting thread, so a thread
// blocked here never stalls the interpreter while the holder runs the import.
PyMutex g_import_mutex = {0};
#endif

// The import writes the process-wide API table; callers serialise it (the GIL, or the mutex).
bool import_once() {
  if (g_numpy_ready.load(std::memory_order_relaxed)) return true;
  // `_import_array` reports its own failure without printing, unlike the `import_array` macros.
  if (_import_array() < 0) return false;
  g_numpy_ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace

bool ensure_numpy() {
  if (g_numpy_ready.load(std::memory_order_acquire)) [[likely]] return true;
#ifdef Py_GIL_DISABLED
  PyMutex_Lock(&g_import_mutex);
  const bool ok = import_once();
  PyMutex_Unlock(&g_import_mutex);
  return ok;
#else
  return import_once();
#endif
}

}  // namespace kol::py
