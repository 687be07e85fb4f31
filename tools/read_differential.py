#!/usr/bin/env python3
"""Digests of the bytes that random chains give on every read path, for comparing two builds.

Builds random chains from a seed: elementwise arithmetic over earlier results, views of them
(flips, a transpose, a roll, a full slice, a reshape round trip, a join of halves, a stencil that
keeps the shape), `where`, reductions that keep a dim and reductions over every dim, broadcast
back, each step naming recent results again so that nodes are shared. Reads each chain through
numpy(), a region, out=, compact() and write_array, and prints one JSON object: for each chain and
path the SHA-256 of the bytes (or the error's type). Run it with the interpreters of two builds
and compare the outputs; they must be equal.

With --exact-reductions the chains take the minimum and the maximum where they would take a mean
and a sum: exact reductions, whose bits no fold order changes, so that two builds that fold float
reductions in other orders can be compared on everything else.

With --side N the arrays are N x N (40 by default): a few hundred make the outer reads go in
pieces, as large arrays do. Every other chain starts from a compressed array: in blocks of 16 x 8
(--blocks small, the default), or in the blocks kol.compact chooses when given no params
(--blocks default), as users' arrays are.

Usage: python3 tools/read_differential.py [--chains N] [--steps N] [--seed S] [--side N]
       [--blocks small|default] [--exact-reductions] > digests.json
"""
import argparse
import hashlib
import io
import json
import random
import threading

import numpy as np

import kol

SHAPE = (40, 40)
EXACT = False  # --exact-reductions: min and max in place of the mean and the sum


def rows(x, b, e):
    return kol.slice(x, (slice(b, e), slice(None)))


def step(rng, pool):
    """One random node over the pool's arrays (recent ones more often)."""
    def pick():
        return pool[-1 - min(int(rng.expovariate(0.7)), len(pool) - 1)]

    x, y = pick(), pick()
    kind = rng.randrange(14)
    if kind == 0:
        return x + y
    if kind == 1:
        return x * 0.5 - y * 0.25
    if kind == 2:
        return kol.flip(x, dim=rng.randrange(2)) * 0.5 + y * 0.5
    if kind == 3:
        return kol.permute_dims(x, (1, 0)) * 0.5 + y * 0.5
    if kind == 4:
        return kol.roll(x, rng.randrange(1, 40), dim=rng.randrange(2)) + y
    if kind == 5:
        return kol.slice(x, (slice(None), slice(None))) - y
    if kind == 6:
        return kol.reshape(kol.reshape(x, (-1,)), SHAPE) * y
    if kind == 7:
        cut = SHAPE[0] * 17 // 40
        return kol.concatenate([rows(x, 0, cut), rows(x, cut, SHAPE[0])], dim=0) + y
    if kind == 8:
        # A stencil that keeps the shape: the shifted rows joined to the first row again.
        return kol.concatenate([rows(x, 1, SHAPE[0]), rows(x, 0, 1)], dim=0) * 0.5 + x * 0.5
    if kind == 9:
        return kol.where(x > y, x, y * 0.75)
    if kind == 10:
        return x - kol.max(x, dim=1, keepdim=True) * 0.5
    if kind == 11:
        return y - (kol.min(x, dim=0, keepdim=True) if EXACT else x.mean(dim=0, keepdim=True))
    if kind == 12:
        return x * 0.9 + (kol.max(y) if EXACT else kol.sum(y)) * 1e-3
    return kol.sqrt(abs(x)) + y * 0.5


BLOCKS = {"small": {"block_shape": (16, 8)}, "default": None}


def chains(n, steps, seed, blocks):
    rng = random.Random(seed)
    field = np.random.default_rng(seed).normal(size=SHAPE)
    out = {}
    for c in range(n):
        source = kol.asarray(field) if c % 2 == 0 else kol.compact(field, params=BLOCKS[blocks])
        pool = [source]
        for _ in range(steps):
            pool.append(step(rng, pool))
        out[f"chain {c}"] = pool[-1]
    return out


def through_archive(c):
    buf = io.BytesIO()
    kol.write_array(c, buf)
    buf.seek(0)
    return kol.read_array(buf).numpy()


READS = {
    "numpy": lambda c: c.numpy(),
    "region": lambda c: c[3:-2, 5:-7],
    "out": lambda c: c.numpy(out=np.empty(SHAPE)),
    "compact": lambda c: kol.compact(c).numpy(),
    "write_array": through_archive,
}


def digest(read, c):
    try:
        got = np.ascontiguousarray(READS[read](c))
    except BaseException as e:  # noqa: BLE001 - every outcome is reported as it is
        return type(e).__name__
    return hashlib.sha256(got.tobytes()).hexdigest()


def main():
    global SHAPE, EXACT
    ap = argparse.ArgumentParser()
    ap.add_argument("--chains", type=int, default=40)
    ap.add_argument("--steps", type=int, default=80)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--side", type=int, default=SHAPE[0])
    ap.add_argument("--blocks", choices=sorted(BLOCKS), default="small")
    ap.add_argument("--exact-reductions", action="store_true")
    args = ap.parse_args()
    SHAPE = (args.side, args.side)
    EXACT = args.exact_reductions
    result = {}

    def run():
        for name, c in chains(args.chains, args.steps, args.seed, args.blocks).items():
            result[name] = {read: digest(read, c) for read in READS}

    old = threading.stack_size(256 << 20)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    threading.stack_size(old)
    print(json.dumps(result, indent=1, sort_keys=True))


if __name__ == "__main__":
    main()
