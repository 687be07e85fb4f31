#!/usr/bin/env python3
"""Selecting-reduction benchmark: a.max(), a.argmax(dim=1) and (a > 0).any() over a compressed
4000 x 4000 f64 array, against NumPy on the uncompressed array, as ratios.

Data: a smooth f64 field rounded to 3 decimals (it compresses as measured data does), compressed
in memory with blocks of 64 x 256 elements, zstd level 3, byte shuffle. Each case runs once, in a
fresh process that first builds its input (untimed): wall time of the call that computes the
values (`.numpy()` for kol, whose results are lazy). Contenders:
  numpy        the NumPy expression on the uncompressed array
  kol(numpy)   kol over the same uncompressed array, wrapped without copying (kol.asarray)
  kol(compact) kol over the compressed array
The `any` case is (a > 0).any() where kol has comparisons; without them it is the nearest
expression the branch offers, a.cast("bool").any() (NumPy: x.astype(bool).any()), and it is
labelled so. Printed: time in ms and its ratio to NumPy (below 1: faster than NumPy).

Usage: python3 bench/selecting.py   (with the kol module importable)
"""
import subprocess
import sys
import time

import numpy as np

SHAPE = (4000, 4000)
BLOCK = (64, 256)


def data():
    y, x = np.meshgrid(np.linspace(0, 12, SHAPE[0]), np.linspace(0, 9, SHAPE[1]), indexing="ij")
    return np.round(np.sin(y) * np.cos(x) + 0.25 * np.sin(3.1 * x + 0.7 * y), 3).astype(np.float64)


def has_comparisons():
    import kol

    return hasattr(kol, "greater")


def child(contender, case):
    """Runs one case in this process and prints its seconds."""
    x = data()
    cmp = has_comparisons()
    if contender == "numpy":
        fns = {"max": lambda: x.max(), "argmax1": lambda: x.argmax(axis=1),
               "any": (lambda: (x > 0).any()) if cmp else (lambda: x.astype(bool).any())}
    else:
        import kol

        if contender == "kol(numpy)":
            a = kol.asarray(x)
        else:
            a = kol.compact(x, params={"block_shape": BLOCK, "compression_level": 3, "filters": ["byte-shuffle"]})
        fns = {"max": lambda: a.max().numpy(), "argmax1": lambda: a.argmax(dim=1).numpy(),
               "any": (lambda: (a > 0).any().numpy()) if cmp else (lambda: a.cast("bool").any().numpy())}
    t0 = time.perf_counter()
    fns[case]()
    print(time.perf_counter() - t0)


def main():
    if len(sys.argv) == 3:
        return child(*sys.argv[1:])
    label = {"max": "a.max()", "argmax1": "a.argmax(dim=1)",
             "any": "(a > 0).any()" if has_comparisons() else "a.cast(bool).any()"}
    print(f"{'case':20} {'contender':13} {'ms':>9} {'ratio':>6}")
    for case in ("max", "argmax1", "any"):
        ref = None
        for who in ("numpy", "kol(numpy)", "kol(compact)"):
            out = subprocess.run([sys.executable, __file__, who, case], capture_output=True, text=True, check=True)
            seconds = float(out.stdout.split()[0])
            ref = seconds if who == "numpy" else ref
            print(f"{label[case]:20} {who:13} {seconds * 1e3:9.2f} {seconds / ref:6.2f}")


if __name__ == "__main__":
    main()
