// Test main of the binding's native tests: one embedded interpreter for the whole run, started
// before the first test and finalised after the last. The interpreter is isolated (no environment
// variables, no user site, no signal handlers), so the run does not depend on the caller's shell.
// Tests run on this thread, which holds the interpreter lock throughout.
#include <Python.h>
#include <gtest/gtest.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
// The interpreter does not free the dicts that PyType_Ready gives its static types; that is its
// own state, not ours. The interpreter has no frame pointers, so the suppression needs the slow
// unwinder to see that frame.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:PyType_Ready\n"; }
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "cannot start the interpreter: %s\n", status.err_msg ? status.err_msg : "?");
    return 2;
  }

  const int rc = RUN_ALL_TESTS();
  if (Py_FinalizeEx() < 0) {
    std::fprintf(stderr, "interpreter finalisation failed\n");
    return rc != 0 ? rc : 3;
  }
  return rc;
}
