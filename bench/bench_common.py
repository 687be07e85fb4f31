"""Helpers shared by the benchmark scripts: the default build directory and best-of timing."""
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Configured and built by `make bench` (Release, -DKOL_BUILD_BENCH=ON).
DEFAULT_BUILD = os.path.join(HERE, "..", "build", "bench")


def best_seconds(fn, reps):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
