"""Run by test_shared_chains.py in a child process with a timeout, so that a chain whose cost
doubles per level fails a test instead of hanging the run.

`shared_chain_child.py chains` builds chains that name their nodes more than once (an iteration
`x = f(x)` that uses `x` twice, a wide join of squares), from NumPy memory and compressed, reads
each through every read path on a thread with room for deep chains, and prints one JSON object:
for each chain and path "value" (equal to NumPy's on the same steps, bit for bit) or the text of
what happened instead. `shared_chain_child.py small_stacks` reads arrays with no chain above their
leaf on threads of 32 KiB and 64 KiB of stack (larger by kol_build.STACK_SCALE in sanitizer builds),
and a chain of ten nodes on the latter through every read path, and prints the same kind of object.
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
    if argv[0] == "chains":
        # Deep chains descend once per node on the reading thread's stack: give it room.
        print(json.dumps(_on_thread(512 << 20, _chains)))
    else:
        print(json.dumps(_small_stacks()))


if __name__ == "__main__":
    main(sys.argv[1:])
