"""Run by test_shared_chains.py in a child process with a timeout, so that a chain whose cost
doubles per level fails a test instead of hanging the run.

`shared_chain_child.py chains` builds chains that name their nodes more than once (an iteration
`x = f(x)` that uses `x` twice, a wide join of squares), from NumPy memory and compressed, reads
each through every read path on a thread with room for deep chains, and prints one JSON object:
for each chain and path "value" (equal to NumPy's on the same steps, bit for bit) or the text of
what happened instead. `shared_chain_child.py view_chains` does the same for iterations that read
`x` both directly and through views (flips, a transpose, slices, a reshape round trip, joins, a
roll, a stencil, a kept-dim reduction), for mixes of rolls, joins of slices and keep-dim reductions
whose cost once grew exponentially with the depth, and for two reads that once crashed or took
exponential time. `shared_chain_child.py small_stacks` reads arrays with no chain above their leaf on threads
of 32 KiB and 64 KiB of stack (larger by kol_build.STACK_SCALE in sanitizer builds), and a chain of
ten nodes on the latter through every read path, and prints the same kind of object.
"""

import io
import json
import os
import sys
import tempfile

import numpy as np

import kol
from deep_chain_child import _on_thread
from kol_build import STACK_SCALE

_RNG = np.random.default_rng(7)
_FIELD = _RNG.uniform(0.5, 4.0, size=(300, 257))


def _compressed(v):
    return kol.compact(v, params={"block_shape": (64, 64)} if v.ndim == 2 else None)


def _diamond(g, i):
    return g + g * 0.5


def _diamond_where(g, i, where):
    return g + g * 0.5 if i % 3 else where(g > 0, g, g * 0.25)


def _iterate(start, steps, step):
    x = start
    for i in range(steps):
        x = step(x, i)
    return x


def _chain_cases():
    """Each case: (kol array, NumPy's result)."""
    cases = {}
    for source, name in ((kol.asarray, "numpy"), (_compressed, "compressed")):
        a = source(_FIELD)
        want = _iterate(_FIELD, 60, lambda x, i: 0.5 * (x + _FIELD / x))
        cases[f"newton 60, {name}"] = (_iterate(a, 60, lambda x, i: 0.5 * (x + a / x)), want)
        for depth in (300, 2000):
            cases[f"g + g * 0.5 / where, depth {depth}, {name}"] = (
                _iterate(a, depth, lambda g, i: _diamond_where(g, i, kol.where)),
                _iterate(_FIELD, depth, lambda g, i: _diamond_where(g, i, np.where)),
            )
        cases[f"g + g * 0.5, depth 1000, {name}"] = (
            _iterate(a, 1000, _diamond) * 1e-170,
            _iterate(_FIELD, 1000, _diamond) * 1e-170,
        )
    leaf = np.arange(4.0)
    for source, name in ((kol.asarray, "numpy"), (_compressed, "compressed")):
        kleaf = source(leaf)
        n = 100_000 if name == "numpy" else 20_000
        d = [kleaf + float(i) for i in range(n)]
        cases[f"concatenate {n} squares d * d, {name}"] = (
            kol.concatenate([di * di for di in d], dim=0),
            np.concatenate([(leaf + float(i)) * (leaf + float(i)) for i in range(n)]),
        )
    ints = np.arange(1, 5, dtype=np.int64) * 3  # wraps to 0 after 64 doublings, as NumPy's does
    x, want = kol.asarray(ints), ints
    for _ in range(20_000):
        x, want = x + x, want + want
    cases["x = x + x, 20000 nodes"] = (x + 1, want + 1)
    return cases


def _rows(x, b, e):
    return kol.slice(x, (slice(b, e),) + (slice(None),) * (x.ndim - 1))


def _view_chain_cases():
    """Chains whose steps read the previous result both directly and through a view (each case:
    kol array, NumPy's result), from NumPy memory and compressed."""
    rng = np.random.default_rng(11)
    cases = {}
    small, wide, square = rng.normal(size=(64, 64)), rng.normal(size=(256, 512)), rng.normal(size=(256, 256))
    tall = rng.normal(size=(4096, 64))
    steps = {
        "flip(x, 0) * 0.25 + flip(x, 1) * 0.25 + x * 0.5": (
            small, 200,
            lambda x: kol.flip(x, dim=0) * 0.25 + kol.flip(x, dim=1) * 0.25 + x * 0.5,
            lambda x: np.flip(x, 0) * 0.25 + np.flip(x, 1) * 0.25 + x * 0.5),
        "x + flip(x, 0)": (wide, 300, lambda x: x + kol.flip(x, dim=0), lambda x: x + np.flip(x, 0)),
        "permute(x) * 0.5 + x * 0.5": (
            square, 200, lambda x: kol.permute_dims(x, (1, 0)) * 0.5 + x * 0.5, lambda x: x.T * 0.5 + x * 0.5),
        "where(x > 0, x, x * 3) + flip(x, 0)": (
            wide, 100, lambda x: kol.where(x > 0, x, x * 3) + kol.flip(x, dim=0),
            lambda x: np.where(x > 0, x, x * 3) + np.flip(x, 0)),
        "x[:, :] * 0.5 + x * 0.5": (
            wide, 300, lambda x: kol.slice(x, (slice(None), slice(None))) * 0.5 + x * 0.5, lambda x: x * 0.5 + x * 0.5),
        "flip(flip(x, 0), 0) * 0.5 + x * 0.5": (
            wide, 300, lambda x: kol.flip(kol.flip(x, dim=0), dim=0) * 0.5 + x * 0.5, lambda x: x * 0.5 + x * 0.5),
        "reshape round trip * 0.5 + x * 0.5": (
            wide, 300, lambda x: kol.reshape(kol.reshape(x, (-1,)), (256, 512)) * 0.5 + x * 0.5,
            lambda x: x * 0.5 + x * 0.5),
        "concatenate(halves) * 0.5 + x * 0.5": (
            wide, 300, lambda x: kol.concatenate([_rows(x, 0, 128), _rows(x, 128, 256)], dim=0) * 0.5 + x * 0.5,
            lambda x: x * 0.5 + x * 0.5),
        "sum(stack([x, flip(x, 0)])) * 0.5": (
            wide, 100, lambda x: kol.sum(kol.stack([x, kol.flip(x, dim=0)], dim=0), dim=0) * 0.5,
            lambda x: (x + np.flip(x, 0)) * 0.5),
        # The roll's halo covers the array past about 85 steps.
        "roll(x, 3) * 0.5 + x * 0.5": (
            wide, 300, lambda x: kol.roll(x, 3, dim=0) * 0.5 + x * 0.5, lambda x: np.roll(x, 3, 0) * 0.5 + x * 0.5),
        "stencil x[1:] * 0.5 + x[:-1] * 0.5": (
            tall, 300, lambda x: _rows(x, 1, None) * 0.5 + _rows(x, None, -1) * 0.5,
            lambda x: x[1:] * 0.5 + x[:-1] * 0.5),
        "x - max(x, dim=1, keepdim) * 0.5": (
            wide, 200, lambda x: x - kol.max(x, dim=1, keepdim=True) * 0.5,
            lambda x: x - np.max(x, axis=1, keepdims=True) * 0.5),
    }
    for source, name in ((kol.asarray, "numpy"), (_compressed, "compressed")):
        for step, (start, depth, lazy, eager) in steps.items():
            cases[f"{step}, depth {depth}, {name}"] = (
                _iterate(source(start), depth, lambda x, i: lazy(x)),
                _iterate(start, depth, lambda x, i: eager(x)),
            )
        g, want = source(_FIELD), _FIELD
        for _ in range(100):
            g, want = g + kol.flip(g, dim=0) * 0.5, want + np.flip(want, 0) * 0.5
        cases[f"g + flip(g, 0) * 0.5 read as g > 0, depth 100, {name}"] = (g > 0, want > 0)
    return cases


def _family_cases():
    """Mixes of views, keep-dim reductions and shared nodes whose cost once grew exponentially or by
    a high power of the depth (each case: kol array, NumPy's result), from NumPy memory and
    compressed in small blocks, and read as a window where a window was the slow read."""
    rng = np.random.default_rng(13)
    grid, tall, tiny = rng.normal(size=(128, 64)), rng.normal(size=(200, 64)), rng.normal(size=(16, 16))

    def stencil(x, roll):
        return x * 0.5 + (roll(x, 1, 0) + roll(x, -1, 0) + roll(x, 1, 1) + roll(x, -1, 1)) * 0.125

    def joins(x, rows, concatenate):
        ch = [rows(x, 2 * i, 2 * i + 2) for i in range(100)]
        return concatenate(ch[::-1]) * 0.5 + concatenate(ch[1:] + ch[:1]) * 0.5

    def min_roll(x, i, lib):
        x = x - lib["min"](x)
        return x + lib["roll"](x, 1, i % 2)

    krolls = lambda x, s, d: kol.roll(x, s, dim=d)  # noqa: E731
    nrolls = lambda x, s, d: np.roll(x, s, d)  # noqa: E731
    kmax = lambda x: kol.max(x, dim=1, keepdim=True)  # noqa: E731
    nmax = lambda x: np.max(x, axis=1, keepdims=True)  # noqa: E731
    families = {
        "stencil of four rolls, window [0:5, 0:5]": (
            grid, 300, lambda x, i: stencil(x, krolls), lambda x, i: stencil(x, nrolls), (slice(0, 5), slice(0, 5))),
        "x * 0.5 + roll(x, 1, 0) * 0.25 + max(x, dim=1, keepdim) * 0.25": (
            grid, 300, lambda x, i: x * 0.5 + krolls(x, 1, 0) * 0.25 + kmax(x) * 0.25,
            lambda x, i: x * 0.5 + nrolls(x, 1, 0) * 0.25 + nmax(x) * 0.25, None),
        "x - max(roll(x, 1, 0), dim=1, keepdim) * 0.5 + flip(x, 0) * 0.1": (
            grid, 300, lambda x, i: x - kmax(krolls(x, 1, 0)) * 0.5 + kol.flip(x, dim=0) * 0.1,
            lambda x, i: x - nmax(nrolls(x, 1, 0)) * 0.5 + np.flip(x, 0) * 0.1, None),
        "joins of 100 slices, reversed and rotated, window [100:105, 21:26]": (
            tall, 120, lambda x, i: joins(x, _rows, kol.concatenate), lambda x, i: joins(x, lambda v, b, e: v[b:e], np.concatenate),
            (slice(100, 105), slice(21, 26))),
        "x - min(x, (0, 1), keepdim); x + roll(x, 1, step % 2)": (
            tiny, 300, lambda x, i: min_roll(x, i, {"min": lambda v: kol.min(v, (0, 1), keepdim=True), "roll": krolls}),
            lambda x, i: min_roll(x, i, {"min": lambda v: np.min(v, axis=(0, 1), keepdims=True), "roll": nrolls}), None),
    }
    cases = {}
    for source, name in ((kol.asarray, "numpy"), (lambda v: kol.compact(v, params={"block_shape": (8, 8)}), "8 x 8 blocks")):
        for family, (start, depth, lazy, eager, window) in families.items():
            c, want = _iterate(source(start), depth, lazy), _iterate(start, depth, eager)
            if window is not None:
                c, want = kol.slice(c, window), want[window]
            cases[f"{family}, depth {depth}, {name}"] = (c, want)
        r, c = 300, 360
        x = source(rng.normal(size=(r, c))) * 1.5
        xv = np.asarray(x.numpy())
        cases[f"permute(reshape(x)) + permute(reshape(x * 1.0)) * 0.5, {name}"] = (
            kol.permute_dims(kol.reshape(x, (c, r)), (1, 0)) + kol.permute_dims(kol.reshape(x * 1.0, (c, r)), (1, 0)) * 0.5,
            xv.reshape(c, r).T + (xv * 1.0).reshape(c, r).T * 0.5)
    return cases


def _mixed_item_sizes():
    """A read that lowers the piece limit over one node's item size, then evaluates a node of
    another: it must neither loop nor crash."""
    y = kol.asarray(np.ones((1, 16384)) * 1e-300)
    want_y = np.ones((1, 16384)) * 1e-300
    for _ in range(1100):
        y, want_y = y + y, want_y + want_y
    p, want_p = y + kol.flip(y, dim=1), want_y + np.flip(want_y, 1)
    q8 = np.ones((1, 16384), np.int8)
    q = kol.asarray(q8) + kol.asarray(q8)
    got = kol.concatenate([kol.argmax(p, dim=1), kol.argmax(q, dim=1)]).numpy()
    # kol's arg-reductions give u64 indices.
    return got, np.concatenate([np.argmax(want_p, axis=1), np.argmax(q8 + q8, axis=1)]).astype(np.uint64)


def _past_the_bound():
    """A flip beside a doubling chain whose results would pass the bound if they were kept to the
    end of the evaluation."""
    y, want = kol.asarray(np.ones(16384, np.complex128)), np.ones(16384, np.complex128)
    for _ in range(600):
        y, want = y + y, want + want
    return ((y + kol.flip(y, dim=0)) == 0).numpy(), (want + np.flip(want, 0)) == 0


def _through_archive(c):
    buf = io.BytesIO()
    kol.write_array(c, buf)
    buf.seek(0)
    return kol.read_array(buf).numpy()


def _through_file(c):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "chain.kol")
        kol.write_array(c, path)
        return kol.read_array(path, mmap=True).numpy()


READS = {
    "numpy": lambda c, want: c.numpy(),
    "region": lambda c, want: c[(slice(1, -1),) * c.ndim],
    "out": lambda c, want: c.numpy(out=np.full(want.shape, -1.0, want.dtype)),
    "compact": lambda c, want: kol.compact(c).numpy(),
    "write_array": lambda c, want: _through_archive(c),
    "write_array to a file": lambda c, want: _through_file(c),
}


def _expected(read, want):
    return want[(slice(1, -1),) * want.ndim] if read == "region" else want


def _outcome(read, c, want):
    try:
        got = READS[read](c, want)
    except BaseException as e:  # noqa: BLE001 - every outcome is reported as it is
        return f"{type(e).__name__}: {e}"
    expected = _expected(read, want)
    if got.dtype == expected.dtype and got.shape == expected.shape and np.array_equal(got, expected):
        return "value"
    return f"wrong value (differs at {np.count_nonzero(got != expected)} elements)"


def _chains():
    cases = _chain_cases()
    return {name: {read: _outcome(read, c, want) for read in READS} for name, (c, want) in cases.items()}


def _view_chains():
    cases = _view_chain_cases() | _family_cases()
    report = {name: {read: _outcome(read, c, want) for read in READS} for name, (c, want) in cases.items()}
    for name, make in (("mixed item sizes after a lowered piece limit", _mixed_item_sizes),
                       ("flip beside a doubling chain past the bound", _past_the_bound)):
        try:
            got, want = make()
            report[name] = {"numpy": "value" if got.dtype == want.dtype and np.array_equal(got, want) else "wrong value"}
        except BaseException as e:  # noqa: BLE001 - every outcome is reported as it is
            report[name] = {"numpy": f"{type(e).__name__}: {e}"}
    return report


def _small_stacks():
    v = np.arange(20000.0).reshape(100, 200)
    compressed = _compressed(v)
    chain = kol.asarray(v)
    want = v
    for _ in range(5):  # ten nodes
        chain, want = chain * 0.5 + 1.0, want * 0.5 + 1.0
    reads = {
        "compact of NumPy memory": lambda: np.array_equal(kol.compact(v).numpy(), v),
        "numpy() of a compressed array": lambda: np.array_equal(compressed.numpy(), v),
        "region of a compressed array": lambda: np.array_equal(compressed[3:90, 5:150], v[3:90, 5:150]),
        "repr of a compressed array": lambda: repr(compressed).startswith("Array("),
    }
    deep = {f"ten-node chain, {read}": (lambda read=read: _outcome(read, chain, want)) for read in READS}
    report = {}
    for kib in (32, 64):
        for name, read in (reads | deep).items() if kib == 64 else reads.items():
            got = _on_thread(STACK_SCALE * kib * 1024, read)
            report[f"{kib} KiB: {name}"] = "value" if got in (True, "value") else str(got)
    return report


def main(argv):
    if argv[0] in ("chains", "view_chains"):
        # Deep chains descend once per node on the reading thread's stack: give it room.
        print(json.dumps(_on_thread(512 << 20, _chains if argv[0] == "chains" else _view_chains)))
    else:
        print(json.dumps(_small_stacks()))


if __name__ == "__main__":
    main(sys.argv[1:])
