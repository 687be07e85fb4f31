#!/usr/bin/env python3
"""Strided n-d copy benchmark: kol's copy kernels against memcpy and NumPy, printed as ratios.

Ratios are reference time / kol time (above 1: kol is faster), best time of one call each:
  contiguous_3d  kol's contiguous 3-d copy against memcpy of the same bytes (goal >= 0.95),
                 both timed inside kol_bench_nd_copy;
  transposed_2d  kol's copy of src.T into a C-ordered dst against np.copyto(dst, src.T)
                 (goal >= 1.0), both timed here on the very same NumPy buffers, kol called
                 through ctypes (libkol_bench_nd_copy_capi.so), the two sides alternating.

Usage: python3 bench/nd_copy.py [--build DIR] [--quick] [--rounds N]
The default build directory is build/bench (see README.md to build it).
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys

import numpy as np

from bench_common import DEFAULT_BUILD, best_seconds
TRANSPOSED = [(dt, n) for dt in ("float32", "float64") for n in (256, 1000, 2048, 4096)]



def kol_copy_fn(lib, dst, src):
    """A no-argument callable that copies src into dst with kol (same shape, any strides)."""
    nd = src.ndim
    arr = ctypes.c_size_t * nd
    shape = arr(*src.shape)
    mask = (1 << 64) - 1
    dst_st = arr(*(s & mask for s in dst.strides))
    src_st = arr(*(s & mask for s in src.strides))
    dst_p = ctypes.c_void_p(dst.ctypes.data)
    src_p = ctypes.c_void_p(src.ctypes.data)
    size = src.itemsize
    fn = lib.kol_bench_nd_copy

    def run():
        if fn(dst_p, src_p, nd, shape, dst_st, src_st, size) != 0:
            raise RuntimeError("kol_bench_nd_copy rejected the copy")

    return run


def transposed(lib, dtype, n, rounds, reps):
    src = np.arange(n * n, dtype=dtype).reshape(n, n)
    dst_np = np.zeros((n, n), dtype=dtype)
    dst_kol = np.zeros((n, n), dtype=dtype)
    kol = kol_copy_fn(lib, dst_kol, src.T)
    ref = lambda: np.copyto(dst_np, src.T)  # noqa: E731
    kol()
    ref()
    if not np.array_equal(dst_kol, src.T):
        raise RuntimeError(f"kol's transposed copy is wrong for {dtype} {n}x{n}")
    t_kol = t_ref = float("inf")
    for _ in range(rounds):
        t_kol = min(t_kol, best_seconds(kol, reps))
        t_ref = min(t_ref, best_seconds(ref, reps))
    return {"case": "transposed_2d", "dtype": dtype, "shape": [n, n], "bytes": src.nbytes,
            "kol_s": t_kol, "ref_s": t_ref, "ref": "numpy", "goal": 1.0}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=DEFAULT_BUILD, help="CMake build directory with -DKOL_BUILD_BENCH=ON")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    ap.add_argument("--rounds", type=int, default=5, help="alternations of kol and NumPy per case")
    args = ap.parse_args()
    bench_dir = os.path.join(args.build, "bench")

    results = []
    exe = [os.path.join(bench_dir, "kol_bench_nd_copy")] + (["--quick"] if args.quick else []) + ["--contiguous"]
    out = subprocess.run(exe, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        r = json.loads(line)
        r.update(ref_s=r["memcpy_s"], ref="memcpy", goal=0.95)
        results.append(r)

    lib = ctypes.CDLL(os.path.join(bench_dir, "libkol_bench_nd_copy_capi.so"))
    lib.kol_bench_nd_copy.restype = ctypes.c_int
    lib.kol_bench_nd_copy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_size_t),
                                      ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t]
    for dtype, n in TRANSPOSED:
        reps = max(3, int((2e6 if args.quick else 2e7) // (n * n)))
        results.append(transposed(lib, dtype, n, 2 if args.quick else args.rounds, reps))

    print(f"numpy {np.__version__}")
    print(f"{'case':<15} {'dtype':<8} {'shape':<16} {'MiB':>7} {'kol ms':>9} {'ref ms':>9} {'ref':<7} {'ratio':>6}  goal")
    ok = True
    for r in results:
        shape = "x".join(str(e) for e in r["shape"])
        ratio = r["ref_s"] / r["kol_s"]
        met = ratio >= r["goal"]
        ok &= met
        print(f"{r['case']:<15} {r['dtype']:<8} {shape:<16} {r['bytes'] / 2**20:7.2f} {r['kol_s'] * 1e3:9.3f} "
              f"{r['ref_s'] * 1e3:9.3f} {r['ref']:<7} {ratio:6.2f}  {'>=' if met else '<'} {r['goal']}")
    print("all goals met" if ok else "some goals missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
