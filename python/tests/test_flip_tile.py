"""flip, tile and repeat, and their Array methods."""

import inspect

import numpy as np
import pytest

import kol
from numpy_oracle import (SHAPE_DTYPES, assert_argument_error, assert_same_bits, check_against_numpy,
                          raises_exactly, sample)

DTYPES = SHAPE_DTYPES


raises = raises_exactly


def np_tile(x, repeats, dim):
    reps = [1] * x.ndim
    reps[dim] = repeats
    return np.tile(x, reps)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, dim", [
    ((5,), None), ((4, 3), 0), ((4, 3), -1), ((4, 3), (0, 1)), ((2, 3, 4), (2, 0)), ((2, 3, 4), None), ((0, 3), 1),
])
@pytest.mark.parametrize("method", [False, True])
def test_flip_matches_numpy(method, shape, dim, dtype):
    call = (lambda a: a.flip(dim)) if method else (lambda a: kol.flip(a, dim))
    check_against_numpy(call, lambda x: np.flip(x, dim), sample(shape, dtype))


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, repeats, dim", [
    ((5,), 3, None), ((4, 3), 2, 0), ((4, 3), 3, -1), ((2, 3, 4), 4, 1), ((3, 2), 0, 1), ((0, 3), 2, 0),
])
@pytest.mark.parametrize("fn", ["tile", "repeat", "method tile", "method repeat"])
def test_tile_and_repeat_match_numpy(fn, shape, repeats, dim, dtype):
    name = fn.split()[-1]
    axis = 0 if dim is None else dim
    call = ((lambda a: getattr(a, name)(repeats, dim)) if fn.startswith("method")
            else (lambda a: getattr(kol, name)(a, repeats, dim)))
    ref = (lambda x: np_tile(x, repeats, axis)) if name == "tile" else (lambda x: np.repeat(x, repeats, axis))
    check_against_numpy(call, ref, sample(shape, dtype))


@pytest.mark.parametrize("name", ["tile", "repeat", "flip"])
@pytest.mark.parametrize("source", ["numpy", "compressed"])
def test_every_window_along_the_dim(source, name):
    # Every [b, e) along the repeated dim, so each read case and each boundary between them is met.
    x = np.arange(12, dtype="i2").reshape(4, 3)
    a = kol.asarray(x) if source == "numpy" else kol.compact(x, params={"block_shape": (2, 2)})
    if name == "tile":
        r, want = kol.tile(a, 4, dim=1), np_tile(x, 4, 1)
    elif name == "repeat":
        r, want = kol.repeat(a, 4, dim=1), np.repeat(x, 4, 1)
    else:
        r, want = kol.flip(a, 1), np.flip(x, 1)
    n = want.shape[1]
    for b in range(n + 1):
        for e in range(b, n + 1):
            w = (slice(1, 3), slice(b, e)) if b < n else (slice(1, 3), slice(b - 1, e))
            assert_same_bits(r.numpy(w), want[w], str(w))
            out = np.full(want[w].shape, -1, dtype="i2")
            r.numpy(w, out=out)
            assert_same_bits(out, want[w], f"{w} into out")


def test_identity_calls_return_the_input():
    a = kol.asarray(np.arange(6).reshape(2, 3))
    assert kol.flip(a, ()) is a and a.flip(()) is a
    s = kol.asarray(np.array(3.0))
    assert kol.flip(s) is s
    assert kol.tile(a, 1, dim=0) is a and kol.repeat(a, 1, dim=-1) is a and a.tile(1, 1) is a and a.repeat(1, 0) is a
    # The dim checks come first.
    with raises(ValueError, "dim 5 is out of bounds for array of dimension 2"):
        kol.tile(a, 1, dim=5)
    with raises(ValueError, "dim must be specified for arrays with ndim != 1"):
        kol.repeat(a, 1)
    made = kol.tile(np.arange(3), 1)
    assert type(made) is kol.Array and made.numpy().tolist() == [0, 1, 2]


def test_results_carry_the_input_dtype_object():
    for dt in ["i4", ">f8", [("a", "<i2"), ("b", "<f4")]]:
        a = kol.asarray(np.zeros((2, 3), dtype=dt))
        for r in [kol.flip(a), kol.tile(a, 2, 0), kol.repeat(a, 3, 1), a.flip(0), a.tile(2, -1), a.repeat(0, 0)]:
            assert r.dtype is a.dtype
    b = kol.compact(np.zeros((2, 3), dtype="u2"))
    assert kol.flip(b, 1).dtype is b.dtype


def test_zero_repeats_and_scalars():
    r = kol.tile(np.arange(3), 0)
    assert r.shape == (0,) and r.numpy().shape == (0,)
    assert kol.repeat(kol.compact(np.ones((2, 3))), 0, dim=1).numpy().shape == (2, 0)
    with raises(ValueError, "dim must be specified for arrays with ndim != 1"):
        kol.tile(5, 2)
    with raises(ValueError, "dim 0 is out of bounds for array of dimension 0"):
        kol.tile(5, 2, dim=0)
    assert kol.tile([[1, 2], [3, 4]], 2, dim=1).numpy().tolist() == [[1, 2, 1, 2], [3, 4, 3, 4]]


@pytest.mark.parametrize("call, exc, message", [
    (lambda a: kol.flip(a, (0, -2)), RuntimeError, "duplicate dim 0 in flip"),
    (lambda a: kol.flip(a, 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda a: kol.flip(a, (0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda a: kol.tile(a, 2, dim=-3), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    (lambda a: kol.repeat(a, 2, dim=2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda a: kol.tile(kol.asarray(np.zeros((1,) * 8)), 2, dim=0), RuntimeError,
     "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda a: kol.repeat(kol.asarray(np.zeros((1,) * 8)), 2, dim=0), RuntimeError,
     "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda a: kol.tile(a, 2 ** 63, dim=1), RuntimeError,
     "tile overflow: shape[1] (3) * repeats (9223372036854775808) exceeds u64"),
    (lambda a: kol.repeat(a, 2 ** 62, dim=1), RuntimeError,
     "shape has overflowed u64 product with itemsize 8: [2, 13835058055282163712]"),
])
def test_errors(call, exc, message):
    a = kol.asarray(np.zeros((2, 3)))
    with raises(exc, message):
        call(a)
    assert kol.repeat(kol.asarray(np.zeros((1,) * 8)), 1, dim=0).ndim == 8


@pytest.mark.parametrize("call, exc, arg", [
    (lambda a: kol.flip(a, [0]), TypeError, "dim"),
    (lambda a: a.flip(1.5), TypeError, "dim"),
    (lambda a: kol.tile(a, -1, 0), OverflowError, "repeats"),
    (lambda a: kol.repeat(a, 2.0, 0), TypeError, "repeats"),
    (lambda a: kol.tile(a, 2, 2 ** 31), OverflowError, "dim"),
    (lambda a: a.repeat(2, "0"), TypeError, "dim"),
    (lambda a: kol.flip(np.zeros(3)[::-1]), ValueError, "array"),
])
def test_argument_errors_name_the_argument(call, exc, arg):
    a = kol.asarray(np.zeros((2, 3)))
    assert_argument_error(lambda: call(a), exc, None, arg)


def test_signatures_and_docstrings():
    for name, sig, summary in [("flip", "(array, dim=None)", "Reverses the order of elements along the given dims, as numpy.flip does."),
                               ("tile", "(array, repeats, dim=None)", "Replicates the array along a single dim."),
                               ("repeat", "(array, repeats, dim=None)", "Repeats each element along the given dim.")]:
        f = getattr(kol, name)
        assert str(inspect.signature(f)) == sig
        assert f.__doc__.split("\n")[0] == summary
        m = getattr(kol.Array, name)
        assert str(inspect.signature(m)) == "(self, /, " + sig[len("(array, "):]
        assert m.__doc__.endswith(f"See [`kol.{name}()`][kol.{name}].")
    assert kol.tile(array=np.arange(2), repeats=2, dim=0).shape == (4,)
    assert "Flip" in str(kol.flip(np.arange(3))) and "Tile" in str(kol.tile(np.arange(3), 2))
    assert "Repeat" in str(kol.repeat(np.arange(3), 2))
