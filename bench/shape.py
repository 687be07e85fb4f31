#!/usr/bin/env python3
"""Shape benchmark: reshape and transpose of a compressed array, read out, as ratios, in one process.

Source: a compressed 2000x2000 f64 array (values rounded to 3 decimals, default block layout).
  plain        a.numpy(): decode only, the floor of any read of the whole array
  reshape      kol.reshape(a, (-1,)).numpy()
  transpose    a.T.numpy()
against
  reshape      a.numpy() plus NumPy's own copy of the decoded result, x.reshape(-1).copy()
  transpose    a.numpy() plus np.ascontiguousarray(x.T)
Ratios: reshape / plain (goal: at most 1.2) and each kol time / its NumPy-side time (goal for the
transpose: at most 1.0). The best of --reps calls, the contenders alternating.

Usage: python3 bench/shape.py [--n N] [--reps R]   (with the kol module installed, e.g. .venv)
"""
import argparse

import numpy as np

import kol
from bench_common import best_seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    x = np.round(rng.uniform(0.0, 50.0, size=(args.n, args.n)), 3)
    a = kol.compact(x)
    flat = kol.reshape(a, (-1,))
    t = a.T
    assert np.array_equal(flat.numpy(), x.reshape(-1)) and np.array_equal(t.numpy(), x.T)

    times = {k: float("inf") for k in ("plain", "reshape", "np reshape", "transpose", "np transpose")}
    for _ in range(args.reps):
        times["plain"] = min(times["plain"], best_seconds(lambda: a.numpy(), 1))
        times["reshape"] = min(times["reshape"], best_seconds(lambda: flat.numpy(), 1))
        times["np reshape"] = min(times["np reshape"], best_seconds(lambda: a.numpy().reshape(-1).copy(), 1))
        times["transpose"] = min(times["transpose"], best_seconds(lambda: t.numpy(), 1))
        times["np transpose"] = min(times["np transpose"], best_seconds(lambda: np.ascontiguousarray(a.numpy().T), 1))
    for k, v in times.items():
        print(f"{k:13} {v * 1e3:8.2f} ms")
    print(f"reshape / plain read            {times['reshape'] / times['plain']:6.2f}")
    print(f"reshape / (read + NumPy copy)   {times['reshape'] / times['np reshape']:6.2f}")
    print(f"transpose / plain read          {times['transpose'] / times['plain']:6.2f}")
    print(f"transpose / (read + NumPy copy) {times['transpose'] / times['np transpose']:6.2f}")


if __name__ == "__main__":
    main()
