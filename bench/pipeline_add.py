#!/usr/bin/env python3
"""Elementwise pipeline benchmark: kol's engine adding two f64 arrays against NumPy, printed as ratios.

kol's engine (a two-input add kernel over contiguous inputs) is called through ctypes
(libkol_bench_pipeline_add_capi.so) on NumPy's own buffers, single thread, alternating with NumPy
in one process. Ratios are kol time / NumPy time (below 1: kol is faster), best time of one call:
  fresh  the engine into a fresh output from the pool of a reused read context
         against np.add(a, b, out=c)                                       (goal <= 1.1)
  into   the engine into a caller's buffer (a NumPy array)  against np.add(a, b, out=c)
  cold   the engine into a fresh output of a new read context each call (its pages fault in)
         against np.add(a, b), which allocates too. Both ask for transparent huge pages on
         buffers of 4 MiB and more.

Usage: python3 bench/pipeline_add.py [--build DIR] [--quick] [--rounds R] [--n N]
The default build directory is build/bench (see README.md to build it).
"""
import argparse
import ctypes
import os
import sys

import numpy as np

from bench_common import DEFAULT_BUILD, best_seconds



def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=DEFAULT_BUILD, help="CMake build directory with -DKOL_BUILD_BENCH=ON")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    ap.add_argument("--rounds", type=int, default=5, help="alternations of kol and NumPy per case")
    ap.add_argument("--n", type=int, default=10_000_000, help="elements per array")
    args = ap.parse_args()

    lib = ctypes.CDLL(os.path.join(args.build, "bench", "libkol_bench_pipeline_add_capi.so"))
    lib.kol_bench_pipeline_context_new.restype = ctypes.c_void_p
    lib.kol_bench_pipeline_context_free.argtypes = [ctypes.c_void_p]
    lib.kol_bench_pipeline_add.restype = ctypes.c_int
    lib.kol_bench_pipeline_add.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.c_size_t, ctypes.c_int]

    n = args.n
    a = np.arange(n, dtype=np.float64)
    b = 0.5 * np.arange(n, dtype=np.float64)
    c = np.empty(n, dtype=np.float64)
    c_kol = np.empty(n, dtype=np.float64)
    pa, pb, pc = (ctypes.c_void_p(x.ctypes.data) for x in (a, b, c_kol))
    ctx = ctypes.c_void_p(lib.kol_bench_pipeline_context_new())

    def kol(context, out):
        def run():
            if lib.kol_bench_pipeline_add(context, pa, pb, out, n, 0) != 0:
                raise RuntimeError("kol_bench_pipeline_add failed")
        return run

    if lib.kol_bench_pipeline_add(ctx, pa, pb, None, n, 1) != 0:
        raise RuntimeError("kol's pooled sum is wrong")
    kol(ctx, pc)()
    if not np.array_equal(c_kol, a + b):
        raise RuntimeError("kol's sum into a caller buffer is wrong")

    cases = [("fresh", kol(ctx, None), lambda: np.add(a, b, out=c), "np.add(a, b, out=c)", 1.1),
             ("into", kol(ctx, pc), lambda: np.add(a, b, out=c), "np.add(a, b, out=c)", None),
             ("cold", kol(None, None), lambda: np.add(a, b), "np.add(a, b)", None)]
    rounds = 2 if args.quick else args.rounds
    reps = 3 if args.quick else 10

    print(f"numpy {np.__version__}, n = {n} f64 ({n * 8 / 2**20:.1f} MiB per array), single thread")
    print(f"{'case':<6} {'kol ms':>9} {'numpy ms':>9} {'numpy call':<22} {'ratio':>6}  goal")
    ok = True
    for name, kol_fn, np_fn, np_name, goal in cases:
        kol_fn()
        np_fn()
        t_kol = t_np = float("inf")
        for _ in range(rounds):
            t_kol = min(t_kol, best_seconds(kol_fn, reps))
            t_np = min(t_np, best_seconds(np_fn, reps))
        ratio = t_kol / t_np
        verdict = "-"
        if goal is not None:
            met = ratio <= goal
            ok &= met
            verdict = f"{'<=' if met else '>'} {goal}"
        print(f"{name:<6} {t_kol * 1e3:9.3f} {t_np * 1e3:9.3f} {np_name:<22} {ratio:6.2f}  {verdict}")
    lib.kol_bench_pipeline_context_free(ctx)
    print("all goals met" if ok else "some goals missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
