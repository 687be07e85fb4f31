#!/usr/bin/env python3
"""Unary benchmark: kol.sqrt / exp / absolute(...).numpy() against NumPy, as ratios, in one process.

Cases: sqrt, exp and abs of 10^7 f64 and f32 elements, each
  numpy   the source is a NumPy array wrapped without copying (kol.asarray)
  compact the source is a compressed kol array (decode + kernel in one read)
against the NumPy function on the uncompressed NumPy array. Both sides allocate their result.
Ratios are kol time / NumPy time (below 1: kol is faster), the best of --reps calls, the
contenders alternating. Goal: at most 1.0 from NumPy input.

Usage: python3 bench/unary.py [--n N] [--reps R]   (with the kol module installed, e.g. .venv)
"""
import argparse

import numpy as np

import kol
from bench_common import best_seconds

CASES = [("sqrt", kol.sqrt, np.sqrt), ("exp", kol.exp, np.exp), ("abs", kol.absolute, np.abs)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'case':10} {'numpy ms':>9} {'kol(numpy) ms':>14} {'ratio':>6} {'kol(compact) ms':>16} {'ratio':>6}")
    for dtype in (np.float64, np.float32):
        # Positive values of moderate size: no NaNs or overflows in any case; rounded to 3
        # decimals so that the compressed source compresses as real data would.
        x = np.round(rng.uniform(0.0, 50.0, size=args.n), 3).astype(dtype)
        wrapped = kol.asarray(x)
        packed = kol.compact(x)
        for name, kol_fn, np_fn in CASES:
            np_time = kol_time = packed_time = float("inf")
            for _ in range(args.reps):
                np_time = min(np_time, best_seconds(lambda: np_fn(x), 1))
                kol_time = min(kol_time, best_seconds(lambda: kol_fn(wrapped).numpy(), 1))
                packed_time = min(packed_time, best_seconds(lambda: kol_fn(packed).numpy(), 1))
            label = f"{name} f{np.dtype(dtype).itemsize * 8}"
            print(f"{label:10} {np_time * 1e3:9.2f} {kol_time * 1e3:14.2f} {kol_time / np_time:6.2f} "
                  f"{packed_time * 1e3:16.2f} {packed_time / np_time:6.2f}")


if __name__ == "__main__":
    main()
