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

Printed per figure: best and median in ms and the ratios of kol's best and median to each peer's
(below 1: kol is faster). Every result is checked against NumPy's, to the bit.

Usage: python3 bench/reuse_permute.py [--rounds N] [--cases C[,C]] (with kol importable; numexpr
optional, e.g. in .venv-bench: `make bench-env` then .venv-bench/bin/python bench/reuse_permute.py)
"""
import argparse
import os
import statistics
import time

from bench_common import KOL_PARAMS, single_thread_env, smooth_field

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


def check(got, want, what):
    if got.dtype != want.dtype or got.shape != want.shape or got.tobytes() != want.tobytes():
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cases", default="doubling,square,transpose,permute")
    args = ap.parse_args()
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
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
