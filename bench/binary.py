#!/usr/bin/env python3
"""Binary arithmetic benchmark: `((a - b) * c + 1.5).numpy()` over three f64 arrays, against peers.

Contenders, each in a fresh process of its own (so that each one's peak memory is its own), one
thread everywhere:
  numpy         (a - b) * c + 1.5 on the uncompressed NumPy arrays
  numexpr       numexpr.evaluate("(a - b) * c + 1.5") on them, numexpr.set_num_threads(1)
  kol           the lazy chain over the NumPy arrays wrapped without copying (kol.asarray)
  kol-compact   the lazy chain over compressed kol arrays (kol.compact, default params)
  blosc2        python-blosc2's lazy expression over compressed NDArrays, read with [:] into a
                NumPy array: zstd level 3 (clevel 2), byte shuffle, nthreads 1 (as in peers.py)
A peer that cannot be imported prints n/a (bench/requirements.txt lists them for .venv-bench).

Data: 10^7 elements per array (--n), uniform in [0, 50) rounded to 3 decimals, so that the
compressed sources compress as measured data would. Every contender's result is checked against
NumPy's. Printed per contender: the best of --reps calls (after one warm-up call), its ratio to
NumPy and to blosc2 (below 1: faster), and the peak memory that the calls added on top of the
inputs (the process's high-water mark reset just before them), also as a multiple of the output's
size. Goals: kol below 1 against NumPy; kol-compact below 1 against blosc2; peak memory near the
output size plus a few blocks per input.

Usage: python3 bench/binary.py [--n N] [--reps R]   (with kol and the peers importable)
"""
import argparse
import json
import os
import subprocess
import sys
import time

from bench_common import blosc2_params, reset_peak, single_thread_env, status_kib

single_thread_env()

CONTENDERS = ("numpy", "numexpr", "kol", "kol-compact", "blosc2")


def data(n):
    import numpy as np

    rng = np.random.default_rng(7)
    return [np.round(rng.uniform(0.0, 50.0, n), 3) for _ in range(3)]


def prepare(name, a, b, c):
    """The timed call of `name` over the source arrays (inputs made here, untimed)."""
    if name == "numpy":
        return lambda: (a - b) * c + 1.5
    if name == "numexpr":
        import numexpr

        numexpr.set_num_threads(1)
        return lambda: numexpr.evaluate("(a - b) * c + 1.5", local_dict={"a": a, "b": b, "c": c})
    if name in ("kol", "kol-compact"):
        import kol

        make = kol.asarray if name == "kol" else kol.compact
        ka, kb, kc = (make(x) for x in (a, b, c))
        return lambda: ((ka - kb) * kc + 1.5).numpy()
    if name == "blosc2":
        import blosc2

        cparams, dparams = blosc2_params(blosc2, a.dtype.itemsize)
        ba, bb, bc = (blosc2.asarray(x, cparams=cparams, dparams=dparams) for x in (a, b, c))
        return lambda: ((ba - bb) * bc + 1.5)[:]
    raise ValueError(name)


def run_one(name, n, reps):
    """In this (fresh) process: time `name` and measure its peak memory; prints one JSON line."""
    import gc

    import numpy as np

    a, b, c = data(n)
    want = (a - b) * c + 1.5
    fn = prepare(name, a, b, c)
    if name in ("kol-compact", "blosc2"):
        del a, b, c  # only the compressed inputs stay
    gc.collect()
    base = status_kib("VmRSS")
    reset_peak()
    got = fn()
    best = float("inf")
    for _ in range(reps):
        del got
        t0 = time.perf_counter()
        got = fn()
        best = min(best, time.perf_counter() - t0)
    peak = status_kib("VmHWM") - base
    ok = bool(np.array_equal(np.asarray(got), want))
    print(json.dumps({"name": name, "seconds": best, "peak_kib": peak, "ok": ok, "out_kib": want.nbytes // 1024}))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=10_000_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--one", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        run_one(args.one, args.n, args.reps)
        return
    results = {}
    for name in CONTENDERS:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", name, "--n", str(args.n),
                               "--reps", str(args.reps)], capture_output=True, text=True)
        lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
        if proc.returncode != 0 or not lines:
            err = (proc.stderr.strip().splitlines() or ["?"])[-1]
            print(f"# {name}: n/a ({err[:120]})")
            continue
        results[name] = json.loads(lines[-1])
    print(f"# ((a - b) * c + 1.5).numpy() over 3 x {args.n} f64, one thread, best of {args.reps}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'contender':12} {'ms':>8} {'vs numpy':>9} {'vs blosc2':>10} {'peak MiB':>9} {'x output':>9}  check")
    ref_np = results.get("numpy", {}).get("seconds")
    ref_b2 = results.get("blosc2", {}).get("seconds")
    for name in CONTENDERS:
        r = results.get(name)
        if r is None:
            print(f"{name:12} {'n/a':>8}")
            continue
        vs_np = f"{r['seconds'] / ref_np:9.2f}" if ref_np else f"{'n/a':>9}"
        vs_b2 = f"{r['seconds'] / ref_b2:10.2f}" if ref_b2 else f"{'n/a':>10}"
        print(f"{name:12} {r['seconds'] * 1e3:8.1f} {vs_np} {vs_b2} {r['peak_kib'] / 1024:9.1f} "
              f"{r['peak_kib'] / r['out_kib']:9.2f}  {'ok' if r['ok'] else 'WRONG'}")


if __name__ == "__main__":
    main()
