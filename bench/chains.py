#!/usr/bin/env python3
"""Lazy chains against NumPy, numexpr and python-blosc2: six chains over 4000 x 4000 f64 fields.

Data: three smooth f64 fields a, b, c (bench_common.smooth_field, rounded to 3 decimals, values
in about [-1.25, 1.25]), --rows x --cols each (default 4000 x 4000, 122 MiB per field), written
once to temporary files: .npy files, kol archives and blosc2 frames. Every contender stores
blocks of 64 x 256 elements, each byte-shuffled in one zstd frame at level 3 (as in peers.py).

Chains (kol spelling; `P` the compression params below):
  center    (a - a.mean(dim=0)).numpy()
  hypot     kol.sqrt(a*a + b*b).numpy()
  where-sum kol.where(a > 0, a, 0.0).sum()
  region    (((a*b + c) - a) / (b + 1.0))[i:i+10, j:j+10], median over 25 windows
  compact   kol.compact(((a*b + c) - a) / (b + 1.0), params=P)
  concat    kol.concatenate([a, b], dim=0).reshape((rows, 2 * cols)).sum(dim=0).numpy()

Contenders, one thread everywhere (numexpr 1 thread, blosc2 nthreads 1, OMP/MKL/OpenBLAS 1):
  numpy         NumPy on the uncompressed arrays (region: on the 10 x 10 slices of the inputs;
                compact: the chain into an uncompressed array)
  numexpr       numexpr.evaluate where it can express the chain (center: the mean by NumPy, the
                subtraction by numexpr; where-sum: "sum(where(a > 0, a, 0.0))"; region: on the
                slices; compact: uncompressed; concat: n/a)
  kol(numpy)    kol over the NumPy arrays wrapped without copying (kol.asarray)
  kol(compact)  kol over compressed arrays: archives written with
                P = {'block_shape': (64, 256), 'compression_level': 3, 'filters': ['byte-shuffle']}
                and read into memory with kol.read_array
  blosc2        python-blosc2 lazy expressions over its own NDArrays: blocks (64, 256), chunks of
                4 x 4 blocks, ZSTD clevel 2 (zstd level 3), SHUFFLE, NEVER_SPLIT, nthreads 1; the
                result read with [:] (where-sum: .sum(); compact: .compute(cparams=...) with the
                same settings; concat: n/a, its reshape takes only 1-d sources)

Each (chain, contender) runs in a fresh process that loads its inputs untimed, records its
resident size, resets the resident high-water mark (/proc/self/clear_refs) and then calls the
chain --reps times (the result of a call dropped before the next). Printed: the best time, its
ratio to NumPy and to blosc2 (below 1: faster), the peak resident memory the calls added above
the inputs (MiB), the output's size, and whether the result equals NumPy's (exact: to the bit;
close: reductions, whose summation order differs, within 1e-9 of NumPy's largest magnitude).
Goals: kol(numpy) faster than NumPy; kol(compact) faster than blosc2; kol's peak at most the
output plus a few blocks per input (`bound`: output + 4 blocks of 128 KiB per input). The last
lines list, per goal, the chains that meet it and those that miss it, with their figures.

Usage: python3 bench/chains.py [--rows R] [--cols C] [--reps N] [--chains C[,C]]
       (with kol importable, e.g. PYTHONPATH=build/devpy/python; a missing peer prints n/a), or
       `make bench-chains ARGS=...` in the benchmark environment .venv-bench
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import BLOCK, KOL_PARAMS, blosc2_chunks, blosc2_params, reset_peak, single_thread_env, \
    smooth_field, status_kib

single_thread_env()

import numpy as np  # noqa: E402

CHAINS = ("center", "hypot", "where-sum", "region", "compact", "concat")
CONTENDERS = ("numpy", "numexpr", "kol(numpy)", "kol(compact)", "blosc2")
INPUTS = {"center": "a", "hypot": "ab", "where-sum": "a", "region": "abc", "compact": "abc", "concat": "ab"}
WINDOWS = 25
BLOCK_BYTES = BLOCK[0] * BLOCK[1] * 8
MiB = 1 << 20


def windows(shape):
    rng = np.random.default_rng(2026)
    return [(int(rng.integers(0, shape[0] - 10)), int(rng.integers(0, shape[1] - 10))) for _ in range(WINDOWS)]


def five_ops(a, b, c):
    return ((a * b + c) - a) / (b + 1.0)


def numpy_chains(x, shape):
    a, b, c = x.get("a"), x.get("b"), x.get("c")
    return {
        "center": lambda: a - a.mean(axis=0),
        "hypot": lambda: np.sqrt(a * a + b * b),
        "where-sum": lambda: np.where(a > 0, a, 0.0).sum(),
        "region": lambda i, j: five_ops(*(v[i:i + 10, j:j + 10] for v in (a, b, c))),
        "compact": lambda: five_ops(a, b, c),
        "concat": lambda: np.concatenate([a, b]).reshape(shape[0], 2 * shape[1]).sum(axis=0),
    }


def numexpr_chains(x):
    import numexpr

    numexpr.set_num_threads(1)
    ev = numexpr.evaluate
    five = "((a * b + c) - a) / (b + 1.0)"
    return {
        "center": lambda: ev("a - m", local_dict={"a": x["a"], "m": x["a"].mean(axis=0)}),
        "hypot": lambda: ev("sqrt(a * a + b * b)", local_dict=x),
        "where-sum": lambda: ev("sum(where(a > 0, a, 0.0))", local_dict=x),
        "region": lambda i, j: ev(five, local_dict={k: v[i:i + 10, j:j + 10] for k, v in x.items()}),
        "compact": lambda: ev(five, local_dict=x),
    }


def kol_chains(kol, x, shape):
    a, b, c = x.get("a"), x.get("b"), x.get("c")
    return {
        "center": lambda: (a - a.mean(dim=0)).numpy(),
        "hypot": lambda: kol.sqrt(a * a + b * b).numpy(),
        "where-sum": lambda: kol.where(a > 0, a, 0.0).sum().numpy(),
        "region": lambda i, j: five_ops(a, b, c)[i:i + 10, j:j + 10],
        "compact": lambda: kol.compact(five_ops(a, b, c), params=KOL_PARAMS),
        "concat": lambda: kol.concatenate([a, b], dim=0).reshape((shape[0], 2 * shape[1])).sum(dim=0).numpy(),
    }


def blosc2_chains(blosc2, x, shape):
    a, b, c = x.get("a"), x.get("b"), x.get("c")
    cparams, dparams = blosc2_params(blosc2, 8)
    return {
        "center": lambda: (a - a.mean(axis=0))[:],
        "hypot": lambda: blosc2.sqrt(a * a + b * b)[:],
        "where-sum": lambda: blosc2.where(a > 0, a, 0.0).sum(),
        "region": lambda i, j: five_ops(a, b, c)[i:i + 10, j:j + 10],
        "compact": lambda: five_ops(a, b, c).compute(cparams=cparams, dparams=dparams, chunks=blosc2_chunks(shape),
                                                     blocks=BLOCK),
    }


# ---------------------------------------------------------------------------------------------
# Files


def make_files(tmp, shape):
    """Writes the inputs in every contender's form; returns whether blosc2 could write its own."""
    import kol

    for k, name in enumerate("abc"):
        x = smooth_field(shape, phase=0.9 * k)
        np.save(os.path.join(tmp, f"{name}.npy"), x)
        kol.write_array(kol.compact(x, params=KOL_PARAMS), os.path.join(tmp, f"{name}.kol"))
        try:
            import blosc2
        except ImportError:
            continue
        cparams, dparams = blosc2_params(blosc2, 8)
        b = blosc2.asarray(x, chunks=blosc2_chunks(shape), blocks=BLOCK, cparams=cparams, dparams=dparams)
        blosc2.save(b, os.path.join(tmp, f"{name}.b2nd"), contiguous=True)


def load_inputs(tmp, contender, names):
    if contender in ("numpy", "numexpr"):
        return {n: np.load(os.path.join(tmp, f"{n}.npy")) for n in names}
    if contender == "kol(numpy)":
        import kol

        return {n: kol.asarray(np.load(os.path.join(tmp, f"{n}.npy"))) for n in names}
    if contender == "kol(compact)":
        import kol

        return {n: kol.read_array(os.path.join(tmp, f"{n}.kol")) for n in names}
    import blosc2

    blosc2.set_nthreads(1)
    out = {}
    for n in names:
        with open(os.path.join(tmp, f"{n}.b2nd"), "rb") as f:
            out[n] = blosc2.ndarray_from_cframe(f.read(), copy=True)
    return out


def chains_of(contender, x, shape):
    if contender == "numpy":
        return numpy_chains(x, shape)
    if contender == "numexpr":
        return numexpr_chains(x)
    if contender.startswith("kol"):
        import kol

        return kol_chains(kol, x, shape)
    import blosc2

    return blosc2_chains(blosc2, x, shape)


# ---------------------------------------------------------------------------------------------
# One (chain, contender) in a fresh process


def as_numpy(got):
    """The result as a NumPy value: kol arrays read, blosc2 arrays decoded."""
    if hasattr(got, "numpy"):
        return got.numpy()
    if not isinstance(got, (np.ndarray, np.generic, float)):
        return got[:]
    return np.asarray(got)


def output_bytes(got):
    """The result's own size: compressed bytes for a compressed result."""
    if hasattr(got, "write_to"):
        import io

        buf = io.BytesIO()
        got.write_to(buf)
        return buf.tell()
    if hasattr(got, "schunk"):
        return got.schunk.cbytes
    return np.asarray(got).nbytes


def child(tmp, contender, chain, shape, reps):
    x = load_inputs(tmp, contender, INPUTS[chain])
    fns = chains_of(contender, x, shape)
    if chain not in fns:
        print(json.dumps(None))
        return
    fn = fns[chain]
    wins = windows(shape) if chain == "region" else None
    gc.collect()
    base = status_kib("VmRSS")
    reset_peak()
    if wins is None:
        best = float("inf")
        for _ in range(reps):
            got = None
            t0 = time.perf_counter()
            got = fn()
            best = min(best, time.perf_counter() - t0)
    else:
        per = []
        for i, j in wins:
            t = float("inf")
            for _ in range(reps):
                t0 = time.perf_counter()
                fn(i, j)
                t = min(t, time.perf_counter() - t0)
            per.append(t)
        best = statistics.median(per)
        got = np.stack([as_numpy(fn(i, j)) for i, j in wins])
    peak = max(0, status_kib("VmHWM") - base) * 1024
    size = output_bytes(got if wins is None else got[0])
    np.save(os.path.join(tmp, f"out-{chain}-{contender}.npy"), as_numpy(got))
    print(json.dumps({"seconds": best, "peak": peak, "out": size}))


def verdict(tmp, chain, contender):
    want = np.load(os.path.join(tmp, f"out-{chain}-numpy.npy"))
    got = np.load(os.path.join(tmp, f"out-{chain}-{contender}.npy"))
    if got.shape == want.shape and got.dtype == want.dtype and got.tobytes() == want.tobytes():
        return "exact"
    scale = float(np.max(np.abs(want))) if want.size else 0.0
    if got.shape == want.shape and bool(np.all(np.abs(got - want) <= 1e-9 * scale)):
        return "close"
    return "WRONG"


# ---------------------------------------------------------------------------------------------
# Report


def versions():
    out = [f"numpy {np.__version__}"]
    for name in ("kol", "numexpr", "blosc2"):
        try:
            out.append(f"{name} {__import__(name).__version__}")
        except ImportError:
            out.append(f"{name} n/a")
    return ", ".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--cols", type=int, default=4000)
    ap.add_argument("--reps", type=int, default=3, help="calls per chain (region: per window); the best counts")
    ap.add_argument("--chains", default="", help="comma-separated subset of: " + ", ".join(CHAINS))
    ap.add_argument("--child", nargs=3, metavar=("TMP", "CONTENDER", "CHAIN"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    shape = (args.rows, args.cols)
    if args.child:
        child(*args.child, shape, args.reps)
        return
    chains = [c for c in CHAINS if not args.chains or c in args.chains.split(",")]
    print(f"# {shape[0]} x {shape[1]} f64 per input, one thread everywhere, best of {args.reps}; {versions()}")
    print(f"# load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, {time.strftime('%Y-%m-%d %H:%M %Z')}")
    with tempfile.TemporaryDirectory(prefix="kol-chains-") as tmp:
        make_files(tmp, shape)
        print(f"{'chain':10} {'contender':13} {'ms':>9} {'vs numpy':>9} {'vs blosc2':>10} {'peak MiB':>9} "
              f"{'out MiB':>8} {'bound MiB':>11}  check")
        goals = {"kol(numpy) faster than NumPy": [], "kol(compact) faster than blosc2": [],
                 "kol's peak within the bound": []}
        for chain in chains:
            results = {}
            for who in CONTENDERS:
                proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--rows", str(shape[0]), "--cols",
                                       str(shape[1]), "--reps", str(args.reps), "--child", tmp, who, chain],
                                      capture_output=True, text=True)
                lines = proc.stdout.strip().splitlines()
                if proc.returncode != 0 or not lines:
                    err = (proc.stderr.strip().splitlines() or ["?"])[-1]
                    results[who] = f"failed: {err[:100]}"
                else:
                    results[who] = json.loads(lines[-1])
            ref_np = results["numpy"]["seconds"] if isinstance(results.get("numpy"), dict) else None
            ref_b2 = results["blosc2"]["seconds"] if isinstance(results.get("blosc2"), dict) else None
            for who in CONTENDERS:
                r = results[who]
                if not isinstance(r, dict):
                    print(f"{chain:10} {who:13} {'n/a':>9}  {r or ''}")
                    continue
                vs_np = f"{r['seconds'] / ref_np:9.2f}" if ref_np else f"{'n/a':>9}"
                vs_b2 = f"{r['seconds'] / ref_b2:10.2f}" if ref_b2 else f"{'n/a':>10}"
                bound = (r["out"] + 4 * BLOCK_BYTES * len(INPUTS[chain])) / MiB
                goal = (f"{bound:.1f} " + ("ok" if r["peak"] / MiB <= bound else "over")) if who.startswith("kol") else ""
                if who == "kol(numpy)" and ref_np:
                    goals["kol(numpy) faster than NumPy"].append((chain, f"{r['seconds'] / ref_np:.2f}",
                                                                  r["seconds"] < ref_np))
                if who == "kol(compact)" and ref_b2:
                    goals["kol(compact) faster than blosc2"].append((chain, f"{r['seconds'] / ref_b2:.2f}",
                                                                     r["seconds"] < ref_b2))
                if who.startswith("kol"):
                    goals["kol's peak within the bound"].append((f"{chain} {who}", f"{r['peak'] / MiB:.1f}/{bound:.1f}",
                                                                 r["peak"] / MiB <= bound))
                check = verdict(tmp, chain, who) if who != "numpy" else ""
                print(f"{chain:10} {who:13} {r['seconds'] * 1e3:9.3f} {vs_np} {vs_b2} {r['peak'] / MiB:9.1f} "
                      f"{r['out'] / MiB:8.3f} {goal:>11}  {check}")
            sys.stdout.flush()
    print("goals:")
    for goal, rows in goals.items():
        met = [f"{name} {v}" for name, v, ok in rows if ok]
        missed = [f"{name} {v}" for name, v, ok in rows if not ok]
        print(f"  {goal}: met {len(met)} of {len(rows)}" + (f" ({', '.join(met)})" if met else "")
              + (f"; missed: {', '.join(missed)}" if missed else ""))
    print(f"# at the end: load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
