#!/usr/bin/env python3
"""Reads of compressed operands in another block order than the result's, against NumPy.

Cases (one process, one thread; f64 normal noise; best of --reps, at each side of --sides), with
default parameters (`kol.compact(a)`, whose blocks are row strips) and with chosen blocks
(--blocks, 64 x 256 by default):

  A.T + B      `(A.T + B).numpy()` with A, B compressed, against `A.numpy().T + B.numpy()`.
               Goal: at most 2 at 4000 x 4000.
  compact A.T  `kol.compact(A.T)`, against `kol.compact(A.T.numpy())`. Goal: at most 2.
  y.T + y      `(y.T + y).numpy()` with y = A * 2.0, in ns per element (goal: about flat over the
               sides), and against `yn.T + yn` with `yn = A.numpy() * 2.0`.

Every result is checked against NumPy's, to the bit. Printed per case: kol's time, the peer's and
their ratio (below 1: kol is faster), and the peak resident memory of one call above the inputs
and its result, measured in a child process that makes the inputs and calls it once (memory an
earlier call freed would otherwise hide it).

Usage: python3 bench/transposed_reads.py [--sides 1000,2000,4000] [--reps N] [--blocks 64x256]
"""
import argparse
import subprocess
import sys
import time

from bench_common import best_seconds, reset_peak, single_thread_env, status_kib

single_thread_env()

import numpy as np  # noqa: E402

import kol  # noqa: E402


def inputs(side, params):
    rng = np.random.default_rng(0)
    a = rng.normal(size=(side, side))
    b = rng.normal(size=(side, side))
    A = kol.compact(a, params=params) if params else kol.compact(a)
    B = kol.compact(b, params=params) if params else kol.compact(b)
    return a, b, A, B, A * 2.0


def kol_calls(A, B, y):
    return {"A.T + B": lambda: (A.T + B).numpy(), "compact A.T": lambda: kol.compact(A.T),
            "y.T + y": lambda: (y.T + y).numpy()}


def peak_above(name, side, blocks):
    """MiB by which one call's resident peak passed the inputs and its result, in a child process."""
    out = subprocess.run([sys.executable, __file__, "--memory-of", name, "--sides", str(side), "--blocks", blocks],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0])


def memory_of(name, side, params):
    a, b, A, B, y = inputs(side, params)
    del a, b
    fn = kol_calls(A, B, y)[name]
    reset_peak()
    before = status_kib("VmRSS")
    out = fn()
    peak = status_kib("VmHWM")
    # A NumPy result counts its bytes; a compressed one what it added to the resident size.
    held = out.nbytes / 1024 if isinstance(out, np.ndarray) else status_kib("VmRSS") - before
    del out
    print(max(0, peak - before - held) / 1024)


def run(side, reps, params, label, blocks):
    a, b, A, B, y = inputs(side, params)
    calls = kol_calls(A, B, y)
    assert np.array_equal((A.T + B).numpy(), a.T + b)
    assert np.array_equal(kol.compact(A.T).numpy(), a.T)
    assert np.array_equal((y.T + y).numpy(), (a * 2.0).T + a * 2.0)
    peers = {"A.T + B": lambda: A.numpy().T + B.numpy(), "compact A.T": lambda: kol.compact(A.T.numpy()),
             "y.T + y": lambda: (lambda yn: yn.T + yn)(A.numpy() * 2.0)}
    for name, fn in calls.items():
        peer = peers[name]
        mem = peak_above(name, side, "default" if params is None else blocks)
        t = best_seconds(fn, reps)
        tp = best_seconds(peer, reps)
        per = t / side / side * 1e9
        print(f"{label:>8} {side:>5}² {name:<12} kol {t:8.3f} s ({per:6.1f} ns/elem)  peer {tp:8.3f} s"
              f"  ratio {t / tp:5.2f}  peak above inputs and result {mem:6.1f} MiB", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sides", default="1000,2000,4000")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--blocks", default="64x256")
    ap.add_argument("--memory-of", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    params = None if args.blocks == "default" else {"block_shape": tuple(int(x) for x in args.blocks.split("x"))}
    if args.memory_of:
        memory_of(args.memory_of, int(args.sides), params)
        return
    for side in (int(s) for s in args.sides.split(",")):
        run(side, args.reps, None, "default", args.blocks)
        run(side, args.reps, params, args.blocks, args.blocks)


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - t0:.1f} s")
