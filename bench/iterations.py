#!/usr/bin/env python3
"""Generated iterations against NumPy's loop at users' sizes.

The chains are those of the tests (python/tests/iterations.py): each seed repeats one step drawn
from the forms users write, over a start in NumPy memory or compressed (default or (16, 4)
blocks), with constants in NumPy memory and compressed. For each seed, at each --shape and
--depth, one process thread: NumPy's loop (the step applied eagerly, `depth` times), and kol's
whole read of the chain (`.numpy()`), each the best of --reps. Printed per seed: both times, their
ratio (kol / NumPy; below 1: faster), kol's node evaluations per element, its decodes, and the
peak resident memory its read added above its output (MiB; the high-water mark reset before the
read), and the forms of the step. The last lines give the median and the largest ratio.

    python3 bench/iterations.py [--shapes 1000,2000] [--depth 20] [--seeds 0:16] [--reps 2]
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

from bench_common import reset_peak, single_thread_env, status_kib  # noqa: E402

single_thread_env()

import numpy as np  # noqa: E402

import kol  # noqa: E402
from iterations import Iteration, KolOps, NumpyOps  # noqa: E402


def cpu_best(fn, reps):
    best, result = float("inf"), None
    for _ in range(reps):
        result = None
        t0 = time.process_time()
        result = fn()
        best = min(best, time.process_time() - t0)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shapes", default="1000,2000")
    ap.add_argument("--depth", type=int, default=20)
    ap.add_argument("--seeds", default="0:16")
    ap.add_argument("--reps", type=int, default=2)
    args = ap.parse_args()
    seeds = range(*map(int, args.seeds.split(":")))
    for n in map(int, args.shapes.split(",")):
        ratios = []
        print(f"== {n} x {n} f64, {args.depth} steps")
        print(f"{'seed':>4} {'numpy s':>8} {'kol s':>8} {'ratio':>6} {'ev/el':>6} {'decodes':>8} {'peak MiB':>8}  forms")
        for seed in seeds:
            it = Iteration(seed, shape=(n, n))
            t_np, want = cpu_best(lambda: it.chain(NumpyOps, args.depth), args.reps)
            a = it.chain(KolOps, args.depth)
            before = kol._diagnostics(a, "read_stats")
            del want
            reset_peak()
            rss = status_kib("VmRSS")
            t_kol, got = cpu_best(a.numpy, args.reps)
            peak = max(0.0, (status_kib("VmHWM") - rss) / 1024 - got.nbytes / 2**20)
            after = kol._diagnostics(a, "read_stats")
            ev = (after["evaluated_elements"] - before["evaluated_elements"]) / args.reps / got.size
            dec = (after["decodes"] - before["decodes"]) // args.reps
            ratio = t_kol / t_np
            ratios.append(ratio)
            print(f"{seed:4d} {t_np:8.3f} {t_kol:8.3f} {ratio:6.2f} {ev:6.1f} {dec:8d} {peak:8.1f}  "
                  f"{', '.join(sorted(it.forms))}", flush=True)
        print(f"median ratio {statistics.median(ratios):.2f}, largest {max(ratios):.2f}")


if __name__ == "__main__":
    main()
