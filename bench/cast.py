#!/usr/bin/env python3
"""Cast benchmark: kol.cast(...).numpy() against NumPy's astype, as ratios, in one process.

Cases: f64 -> f32, f32 -> i32 and i64 -> f64 of 10^7 elements, each
  numpy   the source is a NumPy array wrapped without copying (kol.asarray)
  compact the source is a compressed kol array (decode + cast in one read)
against x.astype(t) on the NumPy array. Both sides allocate their result. Ratios are kol time /
NumPy time (below 1: kol is faster), the best of --reps calls, the contenders alternating.
Goal: at most 1.0 from NumPy input.

Usage: python3 bench/cast.py [--n N] [--reps R]   (with the kol module installed, e.g. .venv)
"""
import argparse

import numpy as np

import kol
from bench_common import best_seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    sources = {
        "f64->f32": (rng.normal(scale=1e3, size=args.n), np.float32),
        "f32->i32": (rng.normal(scale=1e6, size=args.n).astype(np.float32), np.int32),
        "i64->f64": (rng.integers(-(2 ** 40), 2 ** 40, size=args.n), np.float64),
    }
    print(f"{'case':10} {'numpy ms':>9} {'kol(numpy) ms':>14} {'ratio':>6} {'kol(compact) ms':>16} {'ratio':>6}")
    for name, (x, t) in sources.items():
        wrapped = kol.asarray(x)
        packed = kol.compact(x)
        np_time = kol_time = packed_time = float("inf")
        for _ in range(args.reps):
            np_time = min(np_time, best_seconds(lambda: x.astype(t), 1))
            kol_time = min(kol_time, best_seconds(lambda: kol.cast(wrapped, t).numpy(), 1))
            packed_time = min(packed_time, best_seconds(lambda: kol.cast(packed, t).numpy(), 1))
        assert np.array_equal(kol.cast(wrapped, t).numpy(), x.astype(t))
        print(f"{name:10} {np_time * 1e3:9.2f} {kol_time * 1e3:14.2f} {kol_time / np_time:6.2f} "
              f"{packed_time * 1e3:16.2f} {packed_time / np_time:6.2f}")


if __name__ == "__main__":
    main()
