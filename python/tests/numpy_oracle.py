"""Checks a kol operation against a NumPy reference over the layouts that break kernels.

`layouts(x)` gives the same values as differently laid out inputs: C-contiguous, Fortran-ordered,
strided, unaligned, broadcast (a zero stride), and compressed with small blocks so that reads cross
block edges. `check_against_numpy(kol_fn, reference, x)` applies `kol_fn` to each and compares the
whole result and a few sub-regions with `reference(x)`, bit for bit (NaN payloads included) unless
a comparison is given. The 0-d and empty cases are covered by passing such an `x`.
"""

import contextlib
import itertools

import numpy as np

import kol


def _unaligned(x):
    """A copy of `x` whose data starts one byte past an aligned address (itemsize > 1)."""
    buf = np.zeros(x.nbytes + x.itemsize + 1, dtype=np.uint8)
    view = buf[1:1 + x.nbytes].view(x.dtype).reshape(x.shape)
    view[...] = x
    return view


def _small_blocks(shape):
    return tuple(max(1, min(e, 3)) for e in shape)


def layouts(x):
    """(name, kol.Array) pairs holding the values of `x` in different memory layouts."""
    x = np.asarray(x)
    # np.array, not np.ascontiguousarray, which turns a 0-d array into a 1-d one.
    out = [("contiguous", kol.asarray(np.array(x, order="C")))]
    if x.ndim >= 2:
        out.append(("fortran", kol.asarray(np.asfortranarray(x))))
    if x.ndim >= 1 and x.size:
        spread = np.zeros(x.shape[:-1] + (2 * x.shape[-1],), dtype=x.dtype)
        spread[..., ::2] = x
        out.append(("strided", kol.asarray(spread[..., ::2])))
        if x.dtype.itemsize > 1 and x.dtype.fields is None:
            out.append(("unaligned", kol.asarray(_unaligned(x))))
        row = x[(0,) * (x.ndim - 1)] if x.ndim > 1 else x[:1]
        out.append(("broadcast", kol.asarray(np.broadcast_to(row[:1] if x.ndim == 1 else row, x.shape))))
    out.append(("compressed", kol.compact(x, params={"block_shape": _small_blocks(x.shape)} if x.ndim else None)))
    return out


def _reference_for(name, x, reference):
    x = np.asarray(x)
    if name == "broadcast":
        row = x[(0,) * (x.ndim - 1)] if x.ndim > 1 else x[:1]
        x = np.broadcast_to(row[:1] if x.ndim == 1 else row, x.shape)
    return np.asarray(reference(x))


def assert_same_bits(got, want, where=""):
    """Same dtype, shape and bytes (so NaN payloads and signed zeros count)."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype, f"{where}: dtype {got.dtype} != {want.dtype}"
    assert got.shape == want.shape, f"{where}: shape {got.shape} != {want.shape}"
    # One row of bytes per element; an explicit row length, so that empty arrays reshape too.
    g = np.ascontiguousarray(got).view(np.uint8).reshape(got.size, got.dtype.itemsize)
    w = np.ascontiguousarray(want).view(np.uint8).reshape(want.size, want.dtype.itemsize)
    bad = np.flatnonzero((g != w).any(axis=1))
    assert bad.size == 0, f"{where}: {bad.size} values differ, first at {bad[0]}: {got.ravel()[bad[0]]!r} != {want.ravel()[bad[0]]!r}"


def _windows(shape):
    """A few sub-regions (tuples of slices) that cross the small blocks' edges."""
    if not shape or 0 in shape:
        return []
    picks = [tuple(slice(min(1, e - 1), e) for e in shape),
             tuple(slice(0, max(1, e - 1)) for e in shape),
             tuple(slice(e // 2, e // 2 + 1) for e in shape)]
    return picks


def check_against_numpy(kol_fn, reference, x, compare=assert_same_bits):
    """kol_fn(kol.Array) -> kol.Array equals reference(np.ndarray) on every layout of `x`."""
    for name, a in layouts(x):
        want = _reference_for(name, x, reference)
        result = kol_fn(a)
        compare(result.numpy(), want, f"{name} full")
        for w in _windows(want.shape):
            compare(result.numpy(w), want[w], f"{name} {w}")


def assert_argument_error(call, exc, message, arg):
    """call() raises `exc` (with `message`, unless None) carrying the note that names argument `arg`."""
    import pytest

    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{arg}'"]


SHAPE_DTYPES = ["i1", "u2", "i4", "f8", "c16", "?", [("a", "<i2"), ("b", "<f4")]]


def sample(shape, dtype="i4", start=0):
    """Values of `dtype` that tell positions apart (a struct's fields count up; bools alternate),
    counted from `start` so that several samples differ."""
    dt = np.dtype(dtype)
    n = int(np.prod(shape))
    k = np.arange(start, start + n)
    if dt.fields:
        x = np.zeros(n, dtype=dt)
        x["a"] = k
        x["b"] = np.arange(n) * 0.5
        return x.reshape(shape)
    if dt.kind == "b":
        return (k % 3 == 0).reshape(shape)
    return (k % 101 + 1).astype(dt).reshape(shape)


@contextlib.contextmanager
def raises_exactly(exc, message):
    """pytest.raises for `exc` whose whole message is `message`. The message alone is compared:
    pytest's `match` also searches the exception's notes (the note naming a failed argument)."""
    import pytest

    with pytest.raises(exc) as info:
        yield info
    assert str(info.value) == message

def check_binary_against_numpy(kol_fn, reference, x, y, compare=assert_same_bits):
    """kol_fn(a, b) equals reference(x, y) with both operands in each layout of `layouts` (the
    same layout on both sides, where both have it), and with the second operand passed as a NumPy array."""
    x, y = np.asarray(x), np.asarray(y)
    others = dict(layouts(y))
    for name, a in layouts(x):
        if name not in others:
            continue
        b = others[name]
        want = np.asarray(reference(_reference_for(name, x, lambda v: v), _reference_for(name, y, lambda v: v)))
        result = kol_fn(a, b)
        compare(result.numpy(), want, f"{name} full")
        for w in _windows(want.shape):
            compare(result.numpy(w), want[w], f"{name} {w}")
    compare(kol_fn(kol.asarray(x), y).numpy(), np.asarray(reference(x, y)), "numpy second operand")
