#!/usr/bin/env python3
"""Reads at the sizes users run, with default blocks and chosen ones, against NumPy in the same run.

Every figure is taken in a child process of its own that builds its inputs untimed (f64, normal
random numbers), and is killed after --timeout seconds or when its resident memory passes
--max-rss-gib (the table then says `timeout` or `over N GiB`). In the child, the timed call builds
the lazy expression and reads it; the first call gives the peak resident memory it added above the
resident size just before it (the high-water mark reset there, freed heap returned to the system
first), less the output's own bytes (compressed bytes for a compressed result). Calls that took
under 2 s are repeated up to --reps times; the best is printed. Times are the process's CPU time
(time.process_time: kol reads on the calling thread and every library runs one thread, so this is
one thread's time, page faults included); the wall clock is printed beside it for kol. Ratios are
kol's CPU time over the reference's (below 1: kol is faster). Every result is checked against
NumPy's, to the bit.

Blocks: `default` is kol.compact(a) with no params, `chosen` is params={"block_shape": (64, 256)};
leaves `compressed` are such compressed arrays, `NumPy` are kol.asarray(a) (no copy).

Cases (--cases, default all):
  1   (A.T + B).numpy(); against decoding then NumPy (A.numpy().T + B.numpy(), compressed leaves
      only) and NumPy's a.T + b.
  2   kol.compact(A.T); against kol.compact(A.T.numpy()) and NumPy's np.ascontiguousarray(a.T).
      The compaction of the result takes the same params as A.
  3   (y.T + y).numpy(), y = A * 2.0, in ns per element; sizes 1000 and --sizes; against NumPy's
      y = a * 2.0; y.T + y.
  4a  c = kol.asarray(np.full((N, 1), 2.0)); five steps of x = x - c * 0.5 from x = A; x.numpy().
  4b  m = kol.max(A, dim=1, keepdim=True); ten steps of x = x - m * 0.5 from x = A.
  4c  ten steps of x = x - kol.max(x, dim=1, keepdim=True) * 0.5 from x = A (also compressed A).
  4d  ten steps of x = x - kol.max(x, dim=1, keepdim=True) * 0.5 + kol.flip(x, 0) * 0.1 from
      x = A.
  The 4* cases run at --chain-sizes and --sizes, against NumPy's eager loop of the same steps,
  and print besides the resident memory left above the pre-read size after the result is dropped
  (del, gc.collect(); `after`), and once more after malloc_trim(0) returned the C library's free
  heap to the system (`after trim`).

Usage: PYTHONPATH=build/release/python python3 bench/users_sizes.py [--sizes 2000,4000,8192]
       [--chain-sizes 4096,8192] [--cases 1,2,3,4a,4b,4c,4d] [--timeout S] [--reps R] [--quick]
"""
import argparse
import ctypes
import gc
import io
import json
import os
import subprocess
import sys
import tempfile
import time

from bench_common import reset_peak, single_thread_env, status_kib

single_thread_env()

import numpy as np  # noqa: E402

import kol  # noqa: E402

CHOSEN = {"block_shape": (64, 256)}
MIB = 2**20
GIB = 2**30
# Arrays of n x n f64 the NumPy side of a case holds at its peak (inputs, decoded copies, result).
NUMPY_ARRAYS = {"1": 5, "2": 3, "3": 4, "4a": 3, "4b": 3, "4c": 3, "4d": 4}


# ---------------------------------------------------------------------------------------------
# One figure, in the child


def params_of(blocks):
    return CHOSEN if blocks == "chosen" else None


def leaf(v, leaves, blocks):
    if leaves == "NumPy":
        return kol.asarray(v)
    p = params_of(blocks)
    return kol.compact(v) if p is None else kol.compact(v, params=p)


def steps(x, count, step):
    for _ in range(count):
        x = step(x)
    return x


def chain_steps(case, mod, n):
    """(count, step) of chain case 4a..4d over module mod (kol or a NumPy shim)."""
    if case == "4a":
        c = mod.asarray(np.full((n, 1), 2.0))
        return 5, lambda x: x - c * 0.5
    if case == "4c":
        return 10, lambda x: x - mod.max(x, dim=1, keepdim=True) * 0.5
    if case == "4d":
        return 10, lambda x: x - mod.max(x, dim=1, keepdim=True) * 0.5 + mod.flip(x, 0) * 0.1
    raise ValueError(case)


class NumpyShim:
    """The chain steps' kol calls, done eagerly by NumPy."""

    asarray = staticmethod(np.asarray)

    @staticmethod
    def max(x, dim, keepdim):
        return np.max(x, axis=dim, keepdims=keepdim)

    @staticmethod
    def flip(x, dim):
        return np.flip(x, dim)


def figure_fns(spec):
    """(timed call, oracle) of one figure; the inputs are built here, untimed."""
    case, fig, n, blocks, leaves = spec["case"], spec["fig"], spec["n"], spec["blocks"], spec["leaves"]
    rng = np.random.default_rng(49)
    a = rng.standard_normal((n, n))
    if case == "1":
        b = rng.standard_normal((n, n))
        want = lambda: a.T + b  # noqa: E731
        if fig == "numpy":
            return want, want
        A, B = leaf(a, leaves, blocks), leaf(b, leaves, blocks)
        if fig == "decode":
            return (lambda: A.numpy().T + B.numpy()), want
        return (lambda: (A.T + B).numpy()), want
    if case == "2":
        want = lambda: np.ascontiguousarray(a.T)  # noqa: E731
        if fig == "numpy":
            return want, want
        A, p = leaf(a, leaves, blocks), params_of(blocks)
        compact = (lambda v: kol.compact(v)) if p is None else (lambda v: kol.compact(v, params=p))
        if fig == "via-numpy":
            return (lambda: compact(A.T.numpy())), want
        return (lambda: compact(A.T)), want

    if case == "3":
        def numpy_side():
            y = a * 2.0
            return y.T + y

        if fig == "numpy":
            return numpy_side, numpy_side
        A = leaf(a, leaves, blocks)

        def kol_side():
            y = A * 2.0
            return (y.T + y).numpy()

        return kol_side, numpy_side
    # The chains of case 4.
    if case == "4b":
        def numpy_side():
            m = np.max(a, axis=1, keepdims=True)
            return steps(a, 10, lambda x: x - m * 0.5)

        A = leaf(a, leaves, blocks)

        def kol_side():
            m = kol.max(A, dim=1, keepdim=True)
            return steps(A, 10, lambda x: x - m * 0.5).numpy()
    else:
        def numpy_side():
            count, step = chain_steps(case, NumpyShim, n)
            return steps(a, count, step)

        A = leaf(a, leaves, blocks)

        def kol_side():
            count, step = chain_steps(case, kol, n)
            return steps(A, count, step).numpy()
    return (numpy_side if fig == "numpy" else kol_side), numpy_side


def output_bytes(got):
    """The result's own size: its compressed bytes for a compressed result."""
    if isinstance(got, np.ndarray):
        return got.nbytes
    buf = io.BytesIO()
    got.write_to(buf)
    return buf.tell()


def as_numpy(got):
    return got if isinstance(got, np.ndarray) else got.numpy()


def child(spec):
    np.seterr(all="ignore")
    fn, oracle = figure_fns(spec)
    # The oracle's result is made first and stays resident under the baseline, so that the check
    # needs no second call of a slow read.
    want = oracle()
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    base = status_kib("VmRSS")
    reset_peak()
    c0, w0 = time.process_time(), time.perf_counter()
    got = fn()
    cpu, wall = time.process_time() - c0, time.perf_counter() - w0
    peak = status_kib("VmHWM") - base
    out = output_bytes(got)
    same = np.array_equal(as_numpy(got), want)
    del got
    gc.collect()
    after = status_kib("VmRSS") - base
    # What the C library's heap keeps of freed memory, apart from what the read itself keeps.
    ctypes.CDLL(None).malloc_trim(0)
    after_trim = status_kib("VmRSS") - base
    for _ in range(spec["reps"] - 1 if cpu < 2.0 else 0):
        c0, w0 = time.process_time(), time.perf_counter()
        got = fn()
        cpu, wall = min(cpu, time.process_time() - c0), min(wall, time.perf_counter() - w0)
        del got
    print(json.dumps({"cpu": cpu, "wall": wall, "peak": peak * 1024 - out, "after": after * 1024, "after_trim": after_trim * 1024,
                      "out": out, "same": bool(same)}))


# ---------------------------------------------------------------------------------------------
# The parent: children under a watchdog, the tables


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class Runner:
    def __init__(self, timeout, max_rss):
        self.timeout, self.max_rss, self.memo = timeout, max_rss, {}

    def run(self, spec):
        """The child's figures (a dict), or a string saying why there are none."""
        key = json.dumps(spec, sort_keys=True)
        if key not in self.memo:
            self.memo[key] = self._run(spec)
        return self.memo[key]

    def _run(self, spec):
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)],
                                 stdout=out, stderr=err)
            t0 = time.monotonic()
            why = None
            while p.poll() is None:
                if time.monotonic() - t0 > self.timeout:
                    why = "timeout"
                elif rss_bytes(p.pid) > self.max_rss:
                    why = f"over {self.max_rss / GIB:.0f} GiB"
                if why:
                    p.kill()
                    p.wait()
                    return why
                time.sleep(0.05)
            out.seek(0)
            err.seek(0)
            try:
                return json.loads(out.read())
            except json.JSONDecodeError:
                lines = err.read().strip().splitlines()
                return "failed: " + (lines[-1][:80] if lines else f"exit {p.returncode}")


def spec(case, fig, n, blocks, leaves, reps):
    if fig == "numpy":  # NumPy's side depends on neither
        blocks = leaves = None
    return {"case": case, "fig": fig, "n": n, "blocks": blocks, "leaves": leaves, "reps": reps}


def cell_s(r, field="cpu"):
    return f"{r[field]:.3f}" if isinstance(r, dict) else r


def cell_mib(r, field="peak"):
    return f"{r[field] / MIB:.0f}" if isinstance(r, dict) else "–"


def cell_ratio(k, r):
    return f"{k['cpu'] / r['cpu']:.2f}" if isinstance(k, dict) and isinstance(r, dict) and r["cpu"] > 0 else "–"


def cell_check(r):
    return ("exact" if r["same"] else "DIFFERS") if isinstance(r, dict) else "–"


def table_head(header):
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|", flush=True)


def table_row(row):
    print("| " + " | ".join(row) + " |", flush=True)


# (case, title, [(reference fig, column name)], variants: [(blocks, leaves)]).
READS = [
    ("1", "(A.T + B).numpy()", [("decode", "A.numpy().T + B.numpy()"), ("numpy", "a.T + b")],
     [("default", "compressed"), ("chosen", "compressed"), (None, "NumPy")]),
    ("2", "kol.compact(A.T)", [("via-numpy", "kol.compact(A.T.numpy())"), ("numpy", "np.ascontiguousarray(a.T)")],
     [("default", "compressed"), ("chosen", "compressed"), ("default", "NumPy"), ("chosen", "NumPy")]),
]
CHAINS = {
    "4a": ("five steps of x = x - c * 0.5, c = kol.asarray(np.full((N, 1), 2.0))", [(None, "NumPy")]),
    "4b": ("ten steps of x = x - m * 0.5, m = kol.max(A, dim=1, keepdim=True)", [(None, "NumPy")]),
    "4c": ("ten steps of x = x - kol.max(x, dim=1, keepdim=True) * 0.5",
           [(None, "NumPy"), ("default", "compressed"), ("chosen", "compressed")]),
    "4d": ("ten steps of x = x - kol.max(x, dim=1, keepdim=True) * 0.5 + kol.flip(x, 0) * 0.1",
           [(None, "NumPy")]),
}


def fits(case, n, limit):
    need = NUMPY_ARRAYS[case] * n * n * 8
    if need > limit:
        print(f"({case} at {n}: skipped, NumPy's side would hold {need / GIB:.1f} GiB)")
        return False
    return True


def run_reads(runner, case, title, refs, variants, sizes, reps, limit):
    print(f"### {case}: {title}\n")
    header = ["N", "blocks", "leaves", "kol s", "kol wall s", "kol peak MiB"]
    for _, name in refs:
        header += [f"{name} s", f"kol / {name}"]
    table_head(header + ["check"])
    for n in (n for n in sizes if fits(case, n, limit)):
        for blocks, leaves in variants:
            k = runner.run(spec(case, "kol", n, blocks, leaves, reps))
            row = [f"{n}²", blocks or "–", leaves, cell_s(k), cell_s(k, "wall"), cell_mib(k)]
            for fig, _ in refs:
                if fig == "decode" and leaves == "NumPy":
                    row += ["–", "–"]
                    continue
                r = runner.run(spec(case, fig, n, blocks, leaves, reps))
                row += [cell_s(r), cell_ratio(k, r)]
            table_row(row + [cell_check(k)])
    print()


def run_per_element(runner, sizes, reps, limit):
    print("### 3: (y.T + y).numpy(), y = A * 2.0, ns per element\n")
    header = ["N", "blocks", "leaves", "kol ns/el", "kol wall ns/el", "kol peak MiB", "NumPy ns/el", "kol / NumPy",
              "check"]
    table_head(header)
    for n in (n for n in sizes if fits("3", n, limit)):
        ns = lambda r, f="cpu": f"{r[f] / (n * n) * 1e9:.2f}" if isinstance(r, dict) else r  # noqa: E731
        r = runner.run(spec("3", "numpy", n, None, None, reps))
        for blocks, leaves in (("default", "compressed"), ("chosen", "compressed"), (None, "NumPy")):
            k = runner.run(spec("3", "kol", n, blocks, leaves, reps))
            table_row([f"{n}²", blocks or "–", leaves, ns(k), ns(k, "wall"), cell_mib(k), ns(r), cell_ratio(k, r),
                       cell_check(k)])
    print()


def run_chains(runner, cases, sizes, reps, limit):
    print("### 4: chains from NumPy leaves; peak above the output, resident after the result is dropped\n")
    header = ["case", "N", "leaves", "kol s", "kol wall s", "kol peak MiB", "kol after MiB", "kol after trim MiB", "NumPy s",
              "NumPy peak MiB", "kol / NumPy", "check"]
    for case in cases:
        print(f"- {case}: {CHAINS[case][0]}")
    print()
    table_head(header)
    for case in cases:
        for n in (n for n in sizes if fits(case, n, limit)):
            r = runner.run(spec(case, "numpy", n, None, None, reps))
            for blocks, leaves in CHAINS[case][1]:
                k = runner.run(spec(case, "kol", n, blocks, leaves, reps))
                where = leaves if blocks is None else f"{leaves} ({blocks})"
                table_row([case, f"{n}²", where, cell_s(k), cell_s(k, "wall"), cell_mib(k), cell_mib(k, "after"), cell_mib(k, "after_trim"),
                           cell_s(r), cell_mib(r), cell_ratio(k, r), cell_check(k)])
    print()


def ints(text):
    return [int(v) for v in text.split(",") if v]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,4000,8192")
    ap.add_argument("--chain-sizes", default="4096,8192", help="sizes of the 4* cases besides --sizes")
    ap.add_argument("--cases", default="1,2,3,4a,4b,4c,4d")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--max-rss-gib", type=float, default=14, help="a child above this resident size is killed")
    ap.add_argument("--numpy-limit-gib", type=float, default=12,
                    help="sizes whose NumPy side would hold more than this are skipped")
    ap.add_argument("--quick", action="store_true", help="sizes 500 and 1000, one call per figure")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    if args.quick:
        args.sizes, args.chain_sizes, args.reps = "500,1000", "1024", 1
    sizes, cases, limit = ints(args.sizes), args.cases.split(","), args.numpy_limit_gib * GIB
    runner = Runner(args.timeout, args.max_rss_gib * GIB)
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores; "
          f"NumPy {np.__version__}; timeout {args.timeout:.0f} s; best of up to {args.reps} calls\n")
    for case, title, refs, variants in READS:
        if case in cases:
            run_reads(runner, case, title, refs, variants, sizes, args.reps, limit)
    if "3" in cases:
        run_per_element(runner, sorted(set(sizes) | {1000}), args.reps, limit)
    chains = [c for c in CHAINS if c in cases]
    if chains:
        run_chains(runner, chains, sorted(set(sizes) | set(ints(args.chain_sizes))), args.reps, limit)
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
