"""Run by test_deep_chains.py in a child process, so that a crash fails a test rather than the run.

`deep_chain_child.py chains DEPTH...` extends one chain of every kind to each depth in turn and
runs every operation on it, on the main thread and on a thread of 256 KiB of stack (larger by
kol_build.STACK_SCALE in sanitizer builds). It prints one JSON object: for each thread, kind,
depth and operation, "value" (the result equals NumPy's on the same steps), "deep" (RecursionError
saying the chain is too deep to evaluate), or the text of anything else. `deep_chain_child.py drop
N` builds a chain of N nodes, drops it and prints "dropped" when nothing of it is left.
"""

import io
import json
import sys
import threading

import numpy as np

import kol
from kol_build import STACK_SCALE

_C = np.array([True, False, False, True])
_B = np.arange(4.0) + 0.5


def _cast_and_add(cast):
    return lambda a, i: cast(a, "f4" if i % 4 == 0 else "f8") if i % 2 == 0 else a + 1


def _unary_and_cast(cast):
    return lambda a, i: -a if i % 2 == 0 else cast(a, "f4" if i % 4 == 1 else "f8")


def _numpy_cast(a, dtype):
    return a.astype(dtype)


def _same(step):
    return step, step


# Each kind: its source, and step i of the chain for kol and for NumPy.
KINDS = {
    "add_scalar": (np.zeros(4), *_same(lambda a, i: a + 1)),
    "add_array": (np.zeros(4), *_same(lambda a, i: a + _B)),
    "sum_keepdim": (
        np.arange(4.0),
        lambda a, i: kol.sum(a, dim=0, keepdim=True),
        lambda a, i: np.sum(a, axis=0, keepdims=True),
    ),
    "cast_and_add": (np.zeros(4), _cast_and_add(kol.cast), _cast_and_add(_numpy_cast)),
    "reshape": (
        np.arange(4.0),
        lambda a, i: kol.reshape(a, (2, 2) if i % 2 == 0 else (4,)),
        lambda a, i: a.reshape((2, 2) if i % 2 == 0 else (4,)),
    ),
    "where": (
        np.arange(4.0),
        lambda a, i: kol.where(_C if i % 2 == 0 else ~_C, a, _B),
        lambda a, i: np.where(_C if i % 2 == 0 else ~_C, a, _B),
    ),
    "unary_and_cast": (np.arange(4.0), _unary_and_cast(kol.cast), _unary_and_cast(_numpy_cast)),
    "flip": (np.arange(4.0), lambda a, i: kol.flip(a, dim=0), lambda a, i: np.flip(a, axis=0)),
    "transpose": (np.arange(4.0).reshape(2, 2) + np.array([0.0, 10.0]), *_same(lambda a, i: a.T)),
}


def _written_and_read(c):
    buf = io.BytesIO()
    kol.write_array(c, buf)
    buf.seek(0)
    return kol.read_array(buf).numpy()


# Each operation gives a NumPy array comparable with the oracle, or raises.
OPERATIONS = {
    "numpy": lambda c, want: c.numpy(),
    "region": lambda c, want: c[(slice(0, 1),) * c.ndim],
    "out": lambda c, want: c.numpy(out=np.full(want.shape, -1, want.dtype)),
    "compact": lambda c, want: kol.compact(c).numpy(),
    "write_array": lambda c, want: _written_and_read(c),
    "iterate": lambda c, want: np.array([np.asarray(x) for x in c]),
    "sum": lambda c, want: np.asarray(kol.sum(c).numpy()),
}


def _oracle(op, want):
    if op == "region":
        return want[(slice(0, 1),) * want.ndim]
    if op == "sum":
        return np.asarray(want.sum(dtype=want.dtype))
    return want


def _outcome(op, c, want):
    try:
        got = OPERATIONS[op](c, want)
    except RecursionError as e:
        return "deep" if "too deep to evaluate" in str(e) else f"RecursionError: {e}"
    except BaseException as e:  # noqa: BLE001 - every other outcome is reported as it is
        return f"{type(e).__name__}: {e}"
    expected = _oracle(op, want)
    if got.dtype == expected.dtype and got.shape == expected.shape and np.array_equal(got, expected):
        return "value"
    return f"wrong value {got!r}, NumPy gives {expected!r}"


def _checkpoint(c, want, shallow, shallow_want, base, start):
    outcomes = {op: _outcome(op, c, want) for op in OPERATIONS}
    if not repr(c).startswith("Array(shape="):
        outcomes["repr"] = repr(c)
    # A failed read leaves the arrays usable.
    if not np.array_equal(shallow.numpy(), shallow_want) or not np.array_equal(base.numpy(), start):
        outcomes["after"] = "a shallow chain or the source reads wrong"
    return outcomes


def _on_thread(stack, body):
    """Runs body() on a thread of `stack` bytes and returns its result."""
    result = {}

    def run():
        try:
            result["value"] = body()
        except BaseException as e:  # noqa: BLE001
            result["value"] = f"{type(e).__name__}: {e}"

    old = threading.stack_size(stack)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    return result["value"]


def _chains(depths):
    """For each kind, one chain extended to each depth in turn, each checkpoint run on the main
    thread and on a small thread."""
    report = {"main": {}, "small": {}}
    for kind, (start, step_kol, step_numpy) in KINDS.items():
        source = start.copy()
        refs = sys.getrefcount(source)
        base = kol.asarray(source)
        c, want = base, source
        shallow = shallow_want = None
        built = 0
        for thread in report.values():
            thread[kind] = {}
        for depth in depths:
            while built < depth:
                c, want = step_kol(c, built), step_numpy(want, built)
                built += 1
                if built == 10:
                    shallow, shallow_want = c, want
            args = (c, want, shallow, shallow_want, base, start)
            report["main"][kind][depth] = _checkpoint(*args)
            report["small"][kind][depth] = _on_thread(STACK_SCALE * 256 * 1024, lambda: _checkpoint(*args))
        del c, base, shallow, want, shallow_want, args
        if sys.getrefcount(source) != refs:
            report["main"][kind]["drop"] = "the source array is still referenced after the chain was dropped"
    return report


def main(argv):
    if argv[0] == "drop":
        source = np.zeros(1)
        refs = sys.getrefcount(source)
        c = kol.asarray(source)
        for _ in range(int(argv[1])):
            c = kol.flip(c, dim=0)  # the lightest node
        del c
        print("dropped" if sys.getrefcount(source) == refs else "leaked")
        return
    print(json.dumps(_chains([int(d) for d in argv[1:]])))


if __name__ == "__main__":
    main(sys.argv[1:])
