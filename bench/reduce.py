#!/usr/bin/env python3
"""Reduction benchmark: a.sum() and a.sum(dim=0) over a 4000 x 4000 f64 array, as ratios to NumPy.

Data: a smooth f64 field rounded to 3 decimals (it compresses as measured data does), written once
to temporary files: a .npy file, a kol archive (blocks of 64 x 256 elements, zstd level 3, byte
shuffle) and, when python-blosc2 is importable, a blosc2 frame with the same blocks, chunks of
4 x 4 blocks, zstd level 3 (clevel 2), shuffle, one thread.

Every (contender, case) runs in a fresh process that first loads its input (untimed) and then
times the case once: wall time of the call, and the peak resident memory the call added (the
process's peak is reset after loading through /proc/self/clear_refs). Contenders:
  numpy        the NumPy function on the uncompressed array
  kol(numpy)   kol over the same uncompressed array, wrapped without copying (kol.asarray)
  kol(compact) kol over the compressed archive read into memory (kol.read_array)
  blosc2       blosc2 NDArray.sum over the compressed frame read into memory, one thread
Cases: sum (all elements), sum0 (over dim 0, a row of 4000 results), and, where kol has binary
subtraction, center ((a - a.mean(dim=0)).numpy(), NumPy: x - x.mean(axis=0)).
Printed: time in ms, its ratio to NumPy (below 1: faster than NumPy), and the added peak memory
in MiB. Goals: kol(numpy) at most NumPy's time; no full-size intermediate (sum and sum0 add far
less than the array's 122 MiB).

Usage: python3 bench/reduce.py   (with the kol module importable; blosc2 optional)
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_common import BLOCK, KOL_PARAMS, blosc2_params, reset_peak, smooth_field, status_kib

SHAPE = (4000, 4000)


def make_files(tmp):
    import kol

    data = smooth_field(SHAPE)
    np.save(os.path.join(tmp, "x.npy"), data)
    kol.write_array(kol.compact(data, params=KOL_PARAMS), os.path.join(tmp, "x.kol"))
    try:
        import blosc2
    except ImportError:
        return False
    cparams, dparams = blosc2_params(blosc2, 8)
    b = blosc2.asarray(data, chunks=(4 * BLOCK[0], 4 * BLOCK[1]), blocks=BLOCK, cparams=cparams, dparams=dparams)
    blosc2.save(b, os.path.join(tmp, "x.b2nd"), contiguous=True)
    return True


def child(tmp, contender, case):
    """Runs one case in this process and prints 'seconds added_peak_bytes'."""
    if contender == "numpy":
        x = np.load(os.path.join(tmp, "x.npy"))
        fns = {"sum": lambda: x.sum(), "sum0": lambda: x.sum(axis=0), "center": lambda: x - x.mean(axis=0)}
    elif contender.startswith("kol"):
        import kol

        if contender == "kol(numpy)":
            a = kol.asarray(np.load(os.path.join(tmp, "x.npy")))
        else:
            a = kol.read_array(os.path.join(tmp, "x.kol"))
        fns = {"sum": lambda: a.sum().numpy(), "sum0": lambda: a.sum(dim=0).numpy()}
        if hasattr(kol, "subtract"):
            fns["center"] = lambda: (a - a.mean(dim=0)).numpy()
    else:
        import blosc2

        blosc2.set_nthreads(1)
        with open(os.path.join(tmp, "x.b2nd"), "rb") as f:
            b = blosc2.ndarray_from_cframe(f.read(), copy=True)
        fns = {"sum": lambda: b.sum(), "sum0": lambda: b.sum(axis=0)}
        if case == "center":
            fns["center"] = lambda: (b - b.mean(axis=0))[:]
    if case not in fns:
        print("n/a")
        return
    base = status_kib("VmRSS")
    reset_peak()
    t0 = time.perf_counter()
    fns[case]()
    seconds = time.perf_counter() - t0
    print(seconds, max(0, status_kib("VmHWM") - base) * 1024)


def main():
    if len(sys.argv) == 4:
        return child(*sys.argv[1:])
    with tempfile.TemporaryDirectory() as tmp:
        has_blosc2 = make_files(tmp)
        contenders = ["numpy", "kol(numpy)", "kol(compact)"] + (["blosc2"] if has_blosc2 else [])
        print(f"{'case':8} {'contender':13} {'ms':>9} {'ratio':>6} {'+peak MiB':>10}")
        for case in ("sum", "sum0", "center"):
            ref = None
            for who in contenders:
                out = subprocess.run([sys.executable, __file__, tmp, who, case], capture_output=True, text=True,
                                     check=True).stdout.split()
                if out == ["n/a"]:
                    print(f"{case:8} {who:13} {'n/a':>9}")
                    continue
                seconds, peak = float(out[0]), int(out[1])
                ref = seconds if who == "numpy" else ref
                print(f"{case:8} {who:13} {seconds * 1e3:9.2f} {seconds / ref:6.2f} {peak / 2 ** 20:10.1f}")


if __name__ == "__main__":
    main()
