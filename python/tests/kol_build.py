"""The build of the module that the suite runs on, for the tests whose expectations depend on it.
`make sanitize-python` builds the module with the address sanitizer and says so in KOL_SANITIZE
(the value of the CMake option); any other run is on a build without sanitizers."""

import os

SANITIZER = os.environ.get("KOL_SANITIZE", "")

# The shared libraries that the instrumented module needs beyond those of any build.
SANITIZER_LIBRARIES = {"address": {"libasan.so", "libubsan.so"}, "": set()}[SANITIZER]

# The stack guard keeps 256 KiB free in sanitizer builds instead of 20 KiB: their small threads are
# larger by that ratio, rounded up (as in the core's tests).
STACK_SCALE = -(-256 // 20) if SANITIZER else 1
