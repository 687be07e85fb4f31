#!/usr/bin/env python3
"""Concatenate benchmark: kol.concatenate of 8 compressed arrays against NumPy, as ratios.

Cases, on 8 compressed f64 arrays of --rows x --cols each (smooth values that compress as
measured data would), joined along dim 0:
  whole      kol.concatenate(arrays).numpy(): every block decoded straight into the result
  window     a 10 x 10 window of the lazy join, inside one input
  boundary   a 10 x 10 window that straddles two inputs
against np.concatenate of the already decoded NumPy arrays (for a window: the concatenation, then
the window, as NumPy has no lazy join). Ratios are kol time / NumPy time (below 1: kol is
faster), the best of --reps calls, the contenders alternating.

Usage: python3 bench/concat.py [--rows R] [--cols C] [--reps N]   (with the kol module installed)
"""
import argparse

import numpy as np

import kol
from bench_common import best_seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--cols", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    r, c = args.rows, args.cols
    grid = np.add.outer(np.arange(r), np.arange(c)).astype(np.float64)
    decoded = [np.round(np.sin(grid / 97.0 + k), 3) for k in range(8)]
    packed = [kol.compact(x) for x in decoded]
    joined = kol.concatenate(packed)
    inside = (slice(3 * r + r // 2, 3 * r + r // 2 + 10), slice(c // 2, c // 2 + 10))
    across = (slice(4 * r - 5, 4 * r + 5), slice(c // 3, c // 3 + 10))
    cases = [
        ("whole", lambda: joined.numpy(), lambda: np.concatenate(decoded)),
        ("window", lambda: joined.numpy(inside), lambda: np.concatenate(decoded)[inside].copy()),
        ("boundary", lambda: joined.numpy(across), lambda: np.concatenate(decoded)[across].copy()),
    ]
    want = np.concatenate(decoded)
    for name, kol_fn, np_fn in cases:
        np.testing.assert_array_equal(kol_fn(), np_fn(), err_msg=name)
    assert np.array_equal(joined.numpy(), want)
    print(f"8 x ({r}, {c}) f64, joined along dim 0")
    print(f"{'case':10} {'numpy ms':>10} {'kol ms':>10} {'ratio':>7}")
    for name, kol_fn, np_fn in cases:
        np_time = kol_time = float("inf")
        for _ in range(args.reps):
            np_time = min(np_time, best_seconds(np_fn, 1))
            kol_time = min(kol_time, best_seconds(kol_fn, 1))
        print(f"{name:10} {np_time * 1e3:10.3f} {kol_time * 1e3:10.3f} {kol_time / np_time:7.3f}")


if __name__ == "__main__":
    main()
