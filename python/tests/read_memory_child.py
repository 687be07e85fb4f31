"""Run by test_read_memory.py in a child process, so that the resident memory it measures is that of
a fresh interpreter.

`read_memory_child.py` builds ten steps of `x = x - kol.max(x, dim=1, keepdim=True) * 0.5 +
kol.flip(x, 0) * 0.1` over a 1024 x 1024 f64 field (blocks and read sizes fixed), reads it whole
twice, dropping each result, and prints one JSON object: the resident bytes above those before the
first read after each read ("resident"), the free bytes of the pool the chain's array keeps
("pooled") and whether the two results equal NumPy's on the same steps ("equal"). Then 40 arrays
`leaf * i + kol.roll(leaf, 1, 0)` over one compressed 1024 x 1024 f64 leaf are each read once while
the others live: the resident bytes above those before them while all live ("live") and once all
are dropped ("dropped"), and the largest pool one of them keeps ("pooled_each").
"""

import json
import os

import numpy as np

import kol

_PARAMS = {"block_shape": (64, 1024), "read_size": (1 << 19, 1 << 19)}


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    field = np.random.default_rng(3).uniform(-1.0, 1.0, size=(1024, 1024))
    x = kol.asarray(field, params=_PARAMS)
    want = field
    for _ in range(10):
        x = x - kol.max(x, dim=1, keepdim=True) * 0.5 + kol.flip(x, 0) * 0.1
        want = want - np.max(want, axis=1, keepdims=True) * 0.5 + np.flip(want, 0) * 0.1
    before = _resident_bytes()
    report = {"resident": [], "pooled": [], "equal": []}
    for _ in range(2):
        got = x.numpy()
        report["equal"].append(bool(np.array_equal(got, want)))
        del got
        report["resident"].append(_resident_bytes() - before)
        report["pooled"].append(kol._diagnostics(x, "pooled_bytes"))
    del x
    leaf = kol.compact(field)
    before = _resident_bytes()
    arrays = [leaf * float(i) + kol.roll(leaf, 1, 0) for i in range(40)]
    for a in arrays:
        a.numpy()
    report["live"] = _resident_bytes() - before
    report["pooled_each"] = max(kol._diagnostics(a, "pooled_bytes") for a in arrays)
    del arrays, a
    report["dropped"] = _resident_bytes() - before
    print(json.dumps(report))


if __name__ == "__main__":
    main()
