#!/usr/bin/env python3
"""Chains that name a node twice, and operands in another stride order than the result's.

Cases (one process, one thread everywhere; every contender of a case takes its turn once per
round, the order rotated by one place per round; best and median over --rounds rounds):

  doubling   `x = x + x` repeated 30 times over 4 f64 elements, then `x.numpy()`. Goal: under 1 ms.
  square     `(d * d).numpy()` with `d = a - a.mean()` over a 4000 x 4000 f64 field, from NumPy
             memory and from a compressed array; against `d.numpy()` (one evaluation of d) and
             the product alone (`(p * p).numpy()` over d's values in NumPy memory). Goal:
             `d * d` at most `d` plus the product.
  transpose  `(a.T + b).numpy()` over two 4000 x 4000 f64 NumPy arrays, against numexpr's
             `evaluate("aT + b")` on the transposed view and NumPy's `a.T + b`. Goal: at most 0.8
             of numexpr and below NumPy.
  permute    `(kol.permute_dims(a, P) + b).numpy()` over 250 x 256 x 250 f64 arrays, for the
             permutations P = (2, 0, 1) and (2, 1, 0), against numexpr and NumPy likewise.
  depth      read time against depth (10, 100, 300, 1000, 3000 steps) of chains that name each
             step's result more than once, over a 1000 x 1000 f64 field from NumPy memory and
             compressed: Newton's iteration `x = 0.5 * (x + a / x)`, `g = g + g * 0.5`, and
             `g + g * 0.5` with every third step `kol.where(g > 0, g, g * 0.25)`; against NumPy
             computing the same steps, with the peak resident memory the first read added above
             its output. Read on a thread of 1 GiB of stack, so that every depth fits.
  wide       `kol.concatenate([d_i * d_i for i in range(N)]).numpy()`, `d_i = leaf + float(i)`
             over a 4-element leaf, for N = 10k, 20k, 40k, 100k, against NumPy's concatenation of
             the same squares.
  views      read time against depth (--depths, up to 1000) of iterations whose steps read the
             previous result both directly and through a view (flips, a transpose, a full slice,
             a reshape round trip, a join of halves, a roll, a stencil, a kept-dim reduction),
             from NumPy memory and compressed, against NumPy computing the same steps, with the
             peak resident memory above the output; each chain in a child process killed after
             --timeout seconds (run it with an older build to compare).
  table      the figures of the chains that hung before reads shared results linearly, and of the
             reads that crashed or took exponential time beside a view, each in a child process
             killed after --timeout seconds (run it with an older build to compare).
  held       the peak resident memory above the output of one whole read of chains whose every
             step reads a computed operand broadcast along the rows (`x - c * 0.5` for a column
             `c`, `x - m * 0.5` for the row maxima `m` of the leaf, `x - kol.max(x, dim=1,
             keepdim=True) * 0.5`), at the sides --sides (4096 and 8192), from NumPy memory and
             compressed, each in a child process (run it with an older build to compare).
  families   read time (the process's CPU time, one thread, and the wall clock) against depth
             (--depths, default 10, 100, 300) of the chains below, each figure in a child process
             killed after --timeout seconds, against NumPy's eager loop of the same steps (kol's
             CPU time over NumPy's), with the peak resident memory the read added above its output.
             Small inputs are compressed in blocks of 8 x 8, large ones (--family-sides, default
             2000 and 4000) are NumPy memory unless said; f64 normal noise; results checked to the
             bit, with np.array_equal where the chain reduces. kol's time is its first read's (the
             best of three reads when one takes under a second); NumPy's loop runs in the parent,
             so that the timeout bounds kol's side alone; deeper figures of a killed one are not run.
     stencil       `x*.5 + (roll(x,1,0) + roll(x,-1,0) + roll(x,1,1) + roll(x,-1,1))*.125`, 128 x 64
                   read as its 5 x 5 corner; whole reads at the sides.
     roll + max    `x*.5 + roll(x,1,0)*.25 + max(x, dim=1, keepdim)*.25`, 128 x 64 and the sides.
     max(roll)     `x - max(roll(x,1,0), dim=1, keepdim)*.5 + flip(x,0)*.1`, 128 x 64 and the sides.
     joins         `concatenate(ch[::-1])*.5 + concatenate(ch[1:] + ch[:1])*.5` over the 100 row
                   pairs ch of a 200 x 64 x, read as its window [100:105, 21:26].
     reshape-T     `T(reshape(x, (C, R))) + T(reshape(x*1.0, (C, R)))*.5`, `x = asarray(R x C)*1.5`,
                   T = permute_dims(., (1, 0)), for 1000 x 1200 and 2000 x 2400; no depth.
     two slices    `x[1:]*.5 + x[:-1]*.5` (a row shorter per step), at the sides.
     jacobi        `(roll(x,1,0) + roll(x,-1,0) + roll(x,1,1) + roll(x,-1,1))*.25`, at the sides,
                   from NumPy memory and compressed with default params.
     roll 3        `roll(x,3,0)*.5 + x*.5`, likewise, with 2048 in place of a side of 2000.
     min + roll    `x = x - min(x, (0, 1), keepdim); x = x + roll(x, 1, dim=k % 2)` at step k,
                   16 x 16 from NumPy memory.

Printed per figure: best and median in ms and the ratios of kol's best and median to each peer's
(below 1: kol is faster). Every result is checked against NumPy's, to the bit.

Usage: python3 bench/reuse_permute.py [--rounds N] [--cases C[,C]] (with kol importable; numexpr
optional, e.g. in .venv-bench: `make bench-env` then .venv-bench/bin/python bench/reuse_permute.py);
`--cases families [--depths 10,100 --family-sides 2000 --timeout 60 --only stencil]`.
"""
import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

from bench_common import KOL_PARAMS, reset_peak, single_thread_env, smooth_field, status_kib

single_thread_env()

import numpy as np  # noqa: E402

import kol  # noqa: E402

try:
    import numexpr as ne  # noqa: E402

    ne.set_num_threads(1)
except ImportError:
    ne = None


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    t = time.perf_counter() - t0
    del out
    return t


def rounds(contenders, n):
    """{name: [seconds per round]}: each round calls every contender once, rotated by a place."""
    names = list(contenders)
    times = {k: [] for k in names}
    for r in range(n):
        for k in names[r % len(names):] + names[:r % len(names)]:
            times[k].append(timed(contenders[k]))
    return times


def show(title, times, kol_name, peers):
    print(f"{title}")
    for k, ts in times.items():
        print(f"  {k:<22} best {min(ts) * 1e3:9.3f} ms  median {statistics.median(ts) * 1e3:9.3f} ms")
    kb, km = min(times[kol_name]), statistics.median(times[kol_name])
    for p in peers:
        ref = times[p] if isinstance(p, str) else [sum(x) for x in zip(*(times[q] for q in p))]
        name = p if isinstance(p, str) else " + ".join(p)
        print(f"  {kol_name} / {name}: best {kb / min(ref):.3f}  median {km / statistics.median(ref):.3f}")


def same_bits(got, want):
    return got.dtype == want.dtype and got.shape == want.shape and got.tobytes() == want.tobytes()


def check(got, want, what):
    if not same_bits(got, want):
        raise SystemExit(f"{what}: result differs from NumPy's")


def case_doubling(n_rounds):
    x = kol.asarray(np.array([1.0, -2.5, 3.25, 0.0]))
    for _ in range(30):
        x = x + x
    check(x.numpy(), np.array([1.0, -2.5, 3.25, 0.0]) * 2.0**30, "doubling")
    times = rounds({"kol x.numpy()": x.numpy}, max(n_rounds, 25))
    show("doubling: x = x + x, 30 times, 4 elements (goal: under 1 ms)", times, "kol x.numpy()", [])


def case_square(n_rounds, shape):
    f = smooth_field(shape)
    for label, a in (("NumPy input", kol.asarray(f)), ("compressed", kol.compact(f, params=KOL_PARAMS))):
        d = a - a.mean()
        dd = d * d
        dn = d.numpy()
        p = kol.asarray(dn)
        pp = p * p
        check(dd.numpy(), dn * dn, f"square ({label})")
        times = rounds({"kol (d*d)": dd.numpy, "d": d.numpy, "product": pp.numpy}, n_rounds)
        show(f"square, {label}: (d * d).numpy(), d = a - a.mean() (goal: at most d + product)", times,
             "kol (d*d)", [("d", "product"), "d"])


def permuted_case(title, n_rounds, an, bn, perm):
    a, b = kol.asarray(an), kol.asarray(bn)
    expr = a.T + b if perm is None else kol.permute_dims(a, perm) + b
    view = an.T if perm is None else np.transpose(an, perm)
    check(expr.numpy(), view + bn, title)
    contenders = {"kol": expr.numpy, "numpy": lambda: view + bn}
    peers = ["numpy"]
    if ne is not None:
        contenders["numexpr"] = lambda: ne.evaluate("v + b", local_dict={"v": view, "b": bn})
        peers.insert(0, "numexpr")
    times = rounds(contenders, n_rounds)
    show(title + " (goal: at most 0.8 of numexpr, below NumPy)", times, "kol", peers)


def on_big_stack(fn):
    """fn() on a thread of 1 GiB of stack: reads of deep chains descend once per node."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - reported by the caller
            out["error"] = e

    old = threading.stack_size(1 << 30)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    if "error" in out:
        raise out["error"]
    return out["value"]


def newton(a):
    return lambda x, i: 0.5 * (x + a / x)


def diamond(g, i):
    return g + g * 0.5


def diamond_where(where):
    return lambda g, i: g + g * 0.5 if i % 3 else where(g > 0, g, g * 0.25)


def iterate(x, steps, step):
    for i in range(steps):
        x = step(x, i)
    return x


def cpu_wall(fn):
    """(CPU seconds of the process, wall seconds, result) of one call of fn."""
    c0, t0 = time.process_time(), time.perf_counter()
    out = fn()
    return time.process_time() - c0, time.perf_counter() - t0, out


def first_read(fn):
    """(wall seconds, CPU seconds, peak resident bytes added above the result, result) of the first
    call of fn. Freed heap memory goes back to the system first, so that the read cannot hide in it."""
    ctypes.CDLL(None).malloc_trim(0)
    base = status_kib("VmRSS")
    reset_peak()
    cpu, t, got = cpu_wall(fn)
    return t, cpu, max(0, status_kib("VmHWM") - base) * 1024 - got.nbytes, got


def case_depth(n_rounds, depths):
    np.seterr(over="ignore")  # g + g * 0.5 reaches infinity past depth 1750, in both libraries alike
    f = np.abs(smooth_field((1000, 1000))) + 0.5
    print("depth: read time against depth, 1000 x 1000 f64; kol / NumPy; peak above the output")
    print(f"  {'chain':<22} {'input':<10} {'depth':>6} {'kol ms':>10} {'NumPy ms':>10} {'ratio':>7} "
          f"{'peak MiB':>9}")
    for chain in ("newton", "g + g*0.5", "g + g*0.5 / where"):
        for label in ("NumPy", "compressed"):
            a = kol.asarray(f) if label == "NumPy" else kol.compact(f, params=KOL_PARAMS)
            steps = {"newton": (newton(a), newton(f)), "g + g*0.5": (diamond, diamond),
                     "g + g*0.5 / where": (diamond_where(kol.where), diamond_where(np.where))}[chain]
            for depth in depths:
                x = iterate(a, depth, steps[0])
                t, _, peak, got = on_big_stack(lambda: first_read(x.numpy))
                want = iterate(f, depth, steps[1])
                check(got, want, f"{chain}, depth {depth}")
                del got
                reps = n_rounds if depth <= 300 else 1
                kt = min([t] + [on_big_stack(lambda: timed(x.numpy)) for _ in range(reps - 1)])
                nt = min(timed(lambda: iterate(f, depth, steps[1])) for _ in range(reps))
                print(f"  {chain:<22} {label:<10} {depth:>6} {kt * 1e3:>10.1f} {nt * 1e3:>10.1f} "
                      f"{kt / nt:>7.2f} {peak / 2**20:>9.1f}", flush=True)


def case_wide(n_rounds, sizes):
    leaf = np.arange(4.0)
    print("wide: kol.concatenate([d_i * d_i for i in range(N)]).numpy(), d_i = leaf + float(i)")
    for n in sizes:
        k = kol.asarray(leaf)
        d = [k + float(i) for i in range(n)]
        c = kol.concatenate([di * di for di in d], dim=0)
        want = np.concatenate([(leaf + float(i)) * (leaf + float(i)) for i in range(n)])
        check(on_big_stack(c.numpy), want, f"wide {n}")
        kt = min(on_big_stack(lambda: timed(c.numpy)) for _ in range(n_rounds))
        nt = min(timed(lambda: np.concatenate([(leaf + float(i)) * (leaf + float(i)) for i in range(n)]))
                 for _ in range(n_rounds))
        print(f"  N = {n:>6}: kol {kt * 1e3:8.1f} ms, NumPy {nt * 1e3:8.1f} ms, ratio {kt / nt:.2f}", flush=True)


def rows(x, b, e):
    return kol.slice(x, (slice(b, e),) + (slice(None),) * (x.ndim - 1))


# The view families: name -> (shape, lazy step, NumPy step).
VIEW_FAMILIES = {
    "flip0*.25 + flip1*.25 + x*.5": (
        (64, 64), lambda x: kol.flip(x, dim=0) * 0.25 + kol.flip(x, dim=1) * 0.25 + x * 0.5,
        lambda x: np.flip(x, 0) * 0.25 + np.flip(x, 1) * 0.25 + x * 0.5),
    "x + flip(x, 0)": ((256, 512), lambda x: x + kol.flip(x, dim=0), lambda x: x + np.flip(x, 0)),
    "x + flip(x, 0), 1000 x 1000": ((1000, 1000), lambda x: x + kol.flip(x, dim=0), lambda x: x + np.flip(x, 0)),
    "permute(x)*.5 + x*.5": (
        (1000, 1000), lambda x: kol.permute_dims(x, (1, 0)) * 0.5 + x * 0.5, lambda x: x.T * 0.5 + x * 0.5),
    "where(x>0, x, x*3) + flip(x)": (
        (256, 512), lambda x: kol.where(x > 0, x, x * 3) + kol.flip(x, dim=0),
        lambda x: np.where(x > 0, x, x * 3) + np.flip(x, 0)),
    "x[:, :]*.5 + x*.5": (
        (256, 512), lambda x: kol.slice(x, (slice(None), slice(None))) * 0.5 + x * 0.5, lambda x: x * 0.5 + x * 0.5),
    "flip(flip(x))*.5 + x*.5": (
        (256, 512), lambda x: kol.flip(kol.flip(x, dim=0), dim=0) * 0.5 + x * 0.5, lambda x: x * 0.5 + x * 0.5),
    "reshape round trip*.5 + x*.5": (
        (256, 512), lambda x: kol.reshape(kol.reshape(x, (-1,)), (256, 512)) * 0.5 + x * 0.5,
        lambda x: x * 0.5 + x * 0.5),
    "concatenate(halves)*.5 + x*.5": (
        (256, 512), lambda x: kol.concatenate([rows(x, 0, 128), rows(x, 128, 256)], dim=0) * 0.5 + x * 0.5,
        lambda x: x * 0.5 + x * 0.5),
    "roll(x, 3)*.5 + x*.5": (
        (256, 512), lambda x: kol.roll(x, 3, dim=0) * 0.5 + x * 0.5, lambda x: np.roll(x, 3, 0) * 0.5 + x * 0.5),
    "stencil x[1:]*.5 + x[:-1]*.5": (
        (4096, 64), lambda x: rows(x, 1, None) * 0.5 + rows(x, None, -1) * 0.5, lambda x: x[1:] * 0.5 + x[:-1] * 0.5),
    "g + flip(g)*.5, read g > 0": (
        (300, 257), lambda x: x + kol.flip(x, dim=0) * 0.5, lambda x: x + np.flip(x, 0) * 0.5),
    "x - max(x, 1, keepdim)*.5": (
        (256, 512), lambda x: x - kol.max(x, dim=1, keepdim=True) * 0.5,
        lambda x: x - np.max(x, axis=1, keepdims=True) * 0.5),
}


def view_child(family, label, depth):
    """One figure of the views case, printed as JSON: kol's first read, NumPy's time, the peak."""
    np.seterr(all="ignore")
    shape, lazy, eager = VIEW_FAMILIES[family]
    f = np.random.default_rng(5).normal(size=shape)
    a = kol.asarray(f) if label == "NumPy" else kol.compact(f, params={"block_shape": (64, 64)})
    x = iterate(a, depth, lambda x, i: lazy(x))
    read = (lambda: (x > 0).numpy()) if "g > 0" in family else x.numpy
    t, _, peak, got = on_big_stack(lambda: first_read(read))
    want = iterate(f, depth, lambda x, i: eager(x))
    if "g > 0" in family:
        want = want > 0
    check(got, want, f"{family}, depth {depth}")
    nt = min(timed(lambda: iterate(f, depth, lambda x, i: eager(x))) for _ in range(3 if depth <= 300 else 1))
    print(json.dumps({"kol": t, "numpy": nt, "peak": peak}))


def child_figure(args, timeout, killed=None):
    """The JSON object that this script prints when run with `args`, or the text of what
    happened instead (`killed`, by default "killed after `timeout` s", or how it failed)."""
    try:
        done = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=timeout)
        return json.loads(done.stdout)
    except subprocess.TimeoutExpired:
        return killed or f"killed after {timeout} s"
    except json.JSONDecodeError:
        return f"failed: {done.stderr.strip()[-200:]}"


def case_views(timeout, depths, only):
    print(f"views: read time against depth; kol / NumPy; peak above the output (killed after {timeout} s)")
    print(f"  {'chain':<32} {'input':<10} {'depth':>6} {'kol ms':>10} {'NumPy ms':>10} {'ratio':>7} {'peak MiB':>9}")
    for family in (f for f in VIEW_FAMILIES if only in f):
        for label in ("NumPy", "compressed"):
            for depth in depths:
                r = child_figure(["--view-child", family, label, str(depth)], timeout)
                if isinstance(r, str):
                    print(f"  {family:<32} {label:<10} {depth:>6} {r}", flush=True)
                    break
                print(f"  {family:<32} {label:<10} {depth:>6} {r['kol'] * 1e3:>10.1f} {r['numpy'] * 1e3:>10.1f} "
                      f"{r['kol'] / r['numpy']:>7.2f} {r['peak'] / 2**20:>9.1f}", flush=True)


# Chains whose every step reads a computed operand broadcast along the rows: name -> builder of
# the array to read from the leaf and its side.
def held_chains():
    def column_steps(a, n, steps, plain=False):
        c = kol.asarray(np.full((n, 1), 2.0))
        for _ in range(steps):
            a = a - c if plain else a - c * 0.5
        return a

    def given_max(a, n):
        m = kol.max(a, dim=1, keepdim=True)
        for _ in range(10):
            a = a - m * 0.5
        return a

    return {
        "x - c*0.5, 1 step": lambda a, n: column_steps(a, n, 1),
        "x - c*0.5, 5 steps": lambda a, n: column_steps(a, n, 5),
        "x - c, 5 steps": lambda a, n: column_steps(a, n, 5, plain=True),
        "m = max(a, 1, keepdim); x - m*0.5, 10 steps": given_max,
        "x - max(x, 1, keepdim)*0.5, 10 steps": lambda a, n: iterate(
            a, 10, lambda x, i: x - kol.max(x, dim=1, keepdim=True) * 0.5),
    }


def held_child(name, label, side):
    """One figure of the held case, printed as JSON: the first read's time and its peak."""
    f = np.random.default_rng(5).uniform(0.5, 4.0, size=(side, side))
    a = kol.asarray(f) if label == "NumPy" else kol.compact(f)
    x = held_chains()[name](a, side)
    t, _, peak, got = on_big_stack(lambda: first_read(x.numpy))
    print(json.dumps({"kol": t, "peak": peak}))


def case_held(timeout, sides):
    print(f"held: peak above the output of a whole read, f64 (killed after {timeout} s)")
    print(f"  {'chain':<44} {'input':<10} {'side':>6} {'kol ms':>10} {'peak MiB':>9}")
    for name in held_chains():
        for label in ("NumPy", "compressed"):
            for side in sides:
                r = child_figure(["--held-child", name, label, str(side)], timeout)
                figure = r if isinstance(r, str) else f"{r['kol'] * 1e3:>10.1f} {r['peak'] / 2**20:>9.1f}"
                print(f"  {name:<44} {label:<10} {side:>6} {figure}", flush=True)


# The operations of the families under one name per library, so that each step is written once.
KOL_OPS = SimpleNamespace(
    roll=kol.roll, flip=kol.flip, slice=kol.slice, concatenate=kol.concatenate, reshape=kol.reshape,
    permute_dims=kol.permute_dims, max1=lambda x: kol.max(x, dim=1, keepdim=True),
    min_all=lambda x: kol.min(x, (0, 1), keepdim=True))
NP_OPS = SimpleNamespace(
    roll=np.roll, flip=np.flip, slice=lambda x, index: x[index], concatenate=np.concatenate, reshape=np.reshape,
    permute_dims=np.transpose, max1=lambda x: np.max(x, axis=1, keepdims=True),
    min_all=lambda x: np.min(x, axis=(0, 1), keepdims=True))


def four_rolls(L, x):
    return L.roll(x, 1, 0) + L.roll(x, -1, 0) + L.roll(x, 1, 1) + L.roll(x, -1, 1)


def joins(L, x, i):
    ch = [L.slice(x, (slice(2 * j, 2 * j + 2),)) for j in range(100)]
    return L.concatenate(ch[::-1]) * 0.5 + L.concatenate(ch[1:] + ch[:1]) * 0.5


def reshape_transpose(L, x, i):
    r, c = x.shape
    x = x * 1.5
    return (L.permute_dims(L.reshape(x, (c, r)), (1, 0))
            + L.permute_dims(L.reshape(x * 1.0, (c, r)), (1, 0)) * 0.5)


def min_roll(L, x, i):
    x = x - L.min_all(x)
    return x + L.roll(x, 1, i % 2)


# name -> (step(L, x, i) over the operations L of either library, whether the chain reduces).
FAMILY_STEPS = {
    "stencil": (lambda L, x, i: x * 0.5 + four_rolls(L, x) * 0.125, False),
    "roll + max": (lambda L, x, i: x * 0.5 + L.roll(x, 1, 0) * 0.25 + L.max1(x) * 0.25, True),
    "max(roll)": (lambda L, x, i: x - L.max1(L.roll(x, 1, 0)) * 0.5 + L.flip(x, 0) * 0.1, True),
    "joins": (joins, False),
    "reshape-T": (reshape_transpose, False),
    "two slices": (lambda L, x, i: L.slice(x, (slice(1, None),)) * 0.5 + L.slice(x, (slice(0, -1),)) * 0.5, False),
    "jacobi": (lambda L, x, i: four_rolls(L, x) * 0.25, False),
    "roll 3": (lambda L, x, i: L.roll(x, 3, 0) * 0.5 + x * 0.5, False),
    "min + roll": (min_roll, True),
}
# input label -> params of kol.compact (None: the NumPy array itself, wrapped).
FAMILY_INPUTS = {"NumPy": None, "8x8 blocks": {"block_shape": (8, 8)}, "compressed": {}}


def family_figures(sides):
    """[(family, shape, input, window read or None, whether it has a depth)] of the families case."""
    small, at_sides = "8x8 blocks", lambda name, inp="NumPy": [(name, (s, s), inp, None, True) for s in sides]
    figs = [("stencil", (128, 64), small, ((0, 5), (0, 5)), True)] + at_sides("stencil")
    for name in ("roll + max", "max(roll)"):
        figs += [(name, (128, 64), small, None, True)] + at_sides(name)
    figs += [("joins", (200, 64), small, ((100, 105), (21, 26)), True)]
    figs += [("reshape-T", shape, "NumPy", None, False) for shape in ((1000, 1200), (2000, 2400))]
    figs += at_sides("two slices") + at_sides("jacobi") + at_sides("jacobi", "compressed")
    for inp in ("NumPy", "compressed"):
        figs += [("roll 3", (s, s), inp, None, True) for s in (2048 if s == 2000 else s for s in sides)]
    return figs + [("min + roll", (16, 16), "NumPy", None, True)]


def family_chain(L, name, shape, depth, window):
    """The family's input (a NumPy array) and a function of it, in L, giving the array read."""
    f = np.random.default_rng(5).normal(size=shape)
    step = FAMILY_STEPS[name][0]

    def chain(x):
        x = iterate(x, depth, lambda x, i: step(L, x, i))
        return x if window is None else L.slice(x, tuple(slice(b, e) for b, e in window))
    return f, chain


def best_of_more(fn, first, reps=3):
    """(CPU, wall) seconds: the best of `first` and, when it took under a second, reps - 1 more calls."""
    more = [cpu_wall(fn)[:2] for _ in range(reps - 1)] if first[0] < 1 else []
    return min([first] + more)


def family_child(name, shape, inp, depth, window, out_path):
    """kol's figure of the families case, printed as JSON; the value read goes to out_path."""
    np.seterr(all="ignore")
    f, chain = family_chain(KOL_OPS, name, shape, depth, window)
    params = FAMILY_INPUTS[inp]
    x = chain(kol.asarray(f) if params is None else kol.compact(f, params=params))
    t, cpu, peak, got = on_big_stack(lambda: first_read(x.numpy))
    np.save(out_path, got)
    cpu, t = best_of_more(lambda: on_big_stack(x.numpy), (cpu, t))
    print(json.dumps({"cpu": cpu, "wall": t, "peak": peak}))


def case_families(timeout, depths, sides, only):
    """Each kol figure in a child killed after `timeout` s; NumPy's loop here, checked against the value read."""
    np.seterr(all="ignore")
    print(f"families: read time against depth, kol CPU / NumPy CPU, peak above the output "
          f"(child processes killed after {timeout:g} s)")
    print(f"  {'family':<11} {'shape, read':<22} {'input':<11} {'depth':>5} {'kol CPU s':>10} {'kol wall':>9} "
          f"{'NumPy CPU':>10} {'ratio':>7} {'peak MiB':>9}  check")
    with tempfile.TemporaryDirectory() as tmp:
        out_path = os.path.join(tmp, "read.npy")
        for name, shape, inp, window, deep in family_figures(sides):
            if only not in name:
                continue
            read = "x".join(map(str, shape)) + ("" if window is None else
                                                " [" + ",".join(f"{b}:{e}" for b, e in window) + "]")
            timed_out = False
            for depth in depths if deep else [1]:
                head = f"  {name:<11} {read:<22} {inp:<11} {depth if deep else '-':>5} "
                if timed_out:
                    print(head + "> timeout (not run)", flush=True)
                    continue
                fig = json.dumps([name, shape, inp, depth, window, out_path])
                r = child_figure(["--family-child", fig], timeout, killed="> timeout")
                if isinstance(r, str):
                    print(head + r, flush=True)
                    timed_out = r == "> timeout"
                    continue
                f, chain = family_chain(NP_OPS, name, shape, depth, window)
                ncpu, nwall, want = cpu_wall(lambda: chain(f))
                ncpu, _ = best_of_more(lambda: chain(f), (ncpu, nwall))
                got = np.load(out_path)
                if FAMILY_STEPS[name][1]:
                    ok = "equal" if np.array_equal(got, want, equal_nan=True) else "DIFFERS from NumPy"
                else:
                    ok = "exact" if same_bits(got, want) else "DIFFERS from NumPy"
                print(head + f"{r['cpu']:>10.4f} {r['wall']:>9.4f} {ncpu:>10.4f} "
                      f"{r['cpu'] / max(ncpu, 1e-9):>7.2f} {r['peak'] / 2**20:>9.1f}  {ok}", flush=True)


# The chains that hung or slowed before: (name, builder of the array to read).
def table_cases():
    def compressed(shape, block):
        v = np.random.default_rng(3).uniform(0.5, 4.0, size=shape)
        return kol.compact(v, params={"block_shape": block})

    def newton_case(steps):
        a = compressed((2000, 2000), (64, 256))
        return iterate(a, steps, newton(a))

    def where_case(depth, where=True):
        return iterate(compressed((300, 257), (64, 64)), depth, diamond_where(kol.where) if where else diamond)

    def concat_case(n):
        k = kol.asarray(np.arange(4.0))
        d = [k + float(i) for i in range(n)]
        return kol.concatenate([di * di for di in d], dim=0)

    def doubling_case(n):
        x = kol.asarray(np.arange(4.0))
        for _ in range(n):
            x = x + x
        return x

    cases = {f"newton {s} steps, compressed 2000 x 2000": (lambda s=s: newton_case(s)) for s in (40, 100)}
    cases |= {f"g + g*0.5 / where, depth {d}": (lambda d=d: where_case(d)) for d in (260, 266, 268, 1500)}
    cases |= {f"g + g*0.5, depth {d}": (lambda d=d: where_case(d, False)) for d in (260, 266)}
    cases |= {f"concatenate {n} squares": (lambda n=n: concat_case(n)) for n in (10_000, 40_000)}
    cases |= {f"x = x + x, {n} nodes (main thread)": (lambda n=n: doubling_case(n)) for n in (25_000, 100_000)}

    def mixed_item_sizes():
        y = kol.asarray(np.ones((1, 16384)) * 1e-300)
        for _ in range(1100):
            y = y + y
        q8 = kol.asarray(np.ones((1, 16384), np.int8))
        return kol.concatenate([kol.argmax(y + kol.flip(y, dim=1), dim=1), kol.argmax(q8 + q8, dim=1)])

    def flip_past_bound(d):
        y = kol.asarray(np.ones(16384, np.complex128))
        for _ in range(d):
            y = y + y
        return (y + kol.flip(y, dim=0)) == 0

    def reduce_each_step(steps, every):
        x = kol.asarray(np.random.default_rng(2).normal(size=(256, 512)))
        for i in range(steps):
            x = x - x.mean() * 0.5
            if every and (i + 1) % every == 0:
                x = kol.compact(x)
        return x

    cases["argmax(y + flip(y)) beside argmax(q8 + q8), 1100 doublings"] = mixed_item_sizes
    cases |= {f"(y + flip(y)) == 0, {d} doublings of complex": (lambda d=d: flip_past_bound(d)) for d in (500, 530, 600)}
    cases |= {f"x = x - x.mean() * 0.5, {n} steps{f', compact() every {k}' if k else ''}":
              (lambda n=n, k=k: reduce_each_step(n, k)) for n, k in ((100, 0), (300, 0), (300, 10), (300, 50))}
    return cases


def table_child(name):
    # An iteration that compacts every k steps is timed with its compactions.
    t0 = time.perf_counter()
    x = table_cases()[name]()
    if "compact()" not in name:
        t0 = time.perf_counter()
    try:
        if "(main thread)" in name:
            x.numpy()
        else:
            on_big_stack(x.numpy)
        what = "value"
    except RecursionError:
        what = "RecursionError"
    print(json.dumps({"seconds": time.perf_counter() - t0, "outcome": what}))


def case_table(timeout, only):
    print(f"table: read time of the chains that hung before (child processes, killed after {timeout} s)")
    for name in (n for n in table_cases() if only in n):
        try:
            done = subprocess.run([sys.executable, __file__, "--table-child", name], capture_output=True,
                                  text=True, timeout=timeout)
            r = json.loads(done.stdout)
            extra = "" if r["outcome"] == "value" else f" ({r['outcome']})"
            print(f"  {name:<44} {r['seconds']:9.3f} s{extra}", flush=True)
        except subprocess.TimeoutExpired:
            print(f"  {name:<44} killed after {timeout} s", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cases", default="doubling,square,transpose,permute,depth,wide")
    ap.add_argument("--depths", help="depth, views: default 10,100,300,1000,3000; families: 10,100,300")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--only", default="", help="views, table, families: only the chains named with this text")
    ap.add_argument("--table-child", help=argparse.SUPPRESS)
    ap.add_argument("--view-child", nargs=3, help=argparse.SUPPRESS)
    ap.add_argument("--held-child", nargs=3, help=argparse.SUPPRESS)
    ap.add_argument("--family-child", help=argparse.SUPPRESS)
    ap.add_argument("--family-sides", default="2000,4000", help="families: the sides of the large square arrays")
    ap.add_argument("--sides", default="4096,8192", help="held: the sides of the square arrays")
    args = ap.parse_args()
    if args.table_child:
        table_child(args.table_child)
        return
    if args.view_child:
        view_child(args.view_child[0], args.view_child[1], int(args.view_child[2]))
        return
    if args.held_child:
        held_child(args.held_child[0], args.held_child[1], int(args.held_child[2]))
        return
    if args.family_child:
        family_child(*json.loads(args.family_child))
        return
    depths = [int(d) for d in (args.depths or "10,100,300,1000,3000").split(",")]
    cases = args.cases.split(",")
    print(f"load average {os.getloadavg()[0]:.1f}; numexpr {'absent' if ne is None else ne.__version__}; "
          f"NumPy {np.__version__}; {args.rounds} rounds")
    rng = np.random.default_rng(35)
    if "doubling" in cases:
        case_doubling(args.rounds)
    if "square" in cases:
        case_square(args.rounds, (4000, 4000))
    if "transpose" in cases:
        an, bn = smooth_field((4000, 4000)), rng.standard_normal((4000, 4000))
        permuted_case("transpose: (a.T + b).numpy(), 4000 x 4000 f64", args.rounds, an, bn, None)
    if "permute" in cases:
        an = rng.standard_normal((250, 256, 250))
        for perm in ((2, 0, 1), (2, 1, 0)):
            bn = rng.standard_normal(np.transpose(an, perm).shape)
            permuted_case(f"permute: (kol.permute_dims(a, {perm}) + b).numpy(), 250 x 256 x 250 f64",
                          args.rounds, an, bn, perm)
    if "depth" in cases:
        case_depth(min(args.rounds, 3), depths)
    if "wide" in cases:
        case_wide(min(args.rounds, 3), (10_000, 20_000, 40_000, 100_000))
    if "views" in cases:
        case_views(args.timeout, [d for d in depths if d <= 1000], args.only)
    if "table" in cases:
        case_table(args.timeout, args.only)
    if "held" in cases:
        case_held(args.timeout, [int(d) for d in args.sides.split(",")])
    if "families" in cases:
        case_families(args.timeout, [int(d) for d in (args.depths or "10,100,300").split(",")],
                      [int(s) for s in args.family_sides.split(",")], args.only)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
