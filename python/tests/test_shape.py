"""insert_dim, unsqueeze and broadcast, and their Array methods."""

import inspect
import re

import numpy as np
import pytest

import kol
from numpy_oracle import (SHAPE_DTYPES, assert_argument_error, assert_same_bits, check_against_numpy,
                          raises_exactly, sample)

DTYPES = SHAPE_DTYPES


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, dim", [
    ((3,), 0), ((3,), 1), ((3,), -1), ((2, 3), (0, 2)), ((2, 3), (2, 0)), ((4, 5), (1, -1)),
    ((2, 3, 4), (0, 1, 5)), ((), 0), ((), (0, -1)), ((0, 3), 1),
])
@pytest.mark.parametrize("fn", ["insert_dim", "unsqueeze", "method insert_dim", "method unsqueeze"])
def test_insert_dim_matches_expand_dims(fn, shape, dim, dtype):
    name = fn.split()[-1]
    call = (lambda a: getattr(a, name)(dim)) if fn.startswith("method") else (lambda a: getattr(kol, name)(a, dim))
    check_against_numpy(call, lambda x: np.expand_dims(x, dim), sample(shape, dtype))


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, target", [
    ((1, 3), (2, 3)), ((3, 1), (-1, 4)), ((1, 5), (2, -1)), ((1, 1), (4, 6)), ((2, 1, 3), (2, 5, 3)),
    ((1, 3), (0, 3)), ((1,), 9), ((1, 7, 1), (3, -1, 2)),
])
@pytest.mark.parametrize("method", [False, True])
def test_broadcast_matches_broadcast_to(method, shape, target, dtype):
    t = target if isinstance(target, tuple) else (target,)
    resolved = tuple(s if e == -1 else e for s, e in zip(shape, t))
    call = (lambda a: a.broadcast(target)) if method else (lambda a: kol.broadcast(a, target))
    check_against_numpy(call, lambda x: np.broadcast_to(x, resolved), sample(shape, dtype))


def test_broadcast_over_inserted_dims_reads_sub_regions():
    x = sample((5, 1), "f4")
    a = kol.compact(x, params={"block_shape": (2, 1)})
    b = kol.broadcast(kol.insert_dim(a, 0), (3, 5, 4))
    want = np.broadcast_to(x[None], (3, 5, 4))
    assert_same_bits(b.numpy(), want)
    for w in [(slice(1, 3), slice(1, 4), slice(2, 4)), (2, slice(3, 5), slice(None)), (slice(None), 4, 1)]:
        assert_same_bits(b.numpy(w), want[w], str(w))
    out = np.full((3, 5, 4), -1, dtype="f4")
    b.numpy(out=out)
    assert_same_bits(out, want)


def test_identity_calls_return_the_input():
    a = kol.asarray(np.arange(6).reshape(2, 3))
    assert kol.insert_dim(a, ()) is a and kol.unsqueeze(a, ()) is a and a.insert_dim(()) is a
    assert kol.broadcast(a, (2, 3)) is a and kol.broadcast(a, (-1, -1)) is a and a.broadcast((2, -1)) is a
    assert kol.broadcast(kol.asarray(np.arange(7)), -1).shape == (7,)
    eight = kol.asarray(np.zeros((1,) * 8))
    assert kol.insert_dim(eight, ()) is eight
    # The checks before the shortcut still run.
    with pytest.raises(TypeError, match="expected an int, or a tuple of ints, got list"):
        kol.insert_dim(a, [])
    # Not a kol.Array: the array made from it.
    made = kol.insert_dim(np.arange(3), ())
    assert type(made) is kol.Array and made.shape == (3,)
    assert kol.broadcast([1, 2], (2,)).numpy().tolist() == [1, 2]


def test_results_carry_the_input_dtype_object():
    for dt in ["i4", ">f8", [("a", "<i2"), ("b", "<f4")]]:
        a = kol.asarray(np.zeros((1, 3), dtype=dt))
        for r in [kol.insert_dim(a, 0), kol.unsqueeze(a, (0, -1)), kol.broadcast(a, (4, 3)), a.broadcast((2, 3))]:
            assert r.dtype is a.dtype
    # Built and cached on the input when it was missing.
    b = kol.compact(np.zeros((1, 2), dtype="u2"))
    r = kol.broadcast(b, (3, 2))
    assert r.dtype is b.dtype and r.dtype == np.dtype("u2")


def test_scalars_and_zero_dim_inputs():
    r = kol.insert_dim(5, 0)
    assert r.shape == (1,) and r.numpy().tolist() == [5]
    assert kol.unsqueeze(kol.asarray(np.array(2.5)), (0, 1)).numpy().tolist() == [[2.5]]


def test_a_length_one_dim_may_become_empty():
    r = kol.broadcast(kol.compact(np.arange(3).reshape(1, 3)), (0, 3))
    assert r.shape == (0, 3) and r.numpy().shape == (0, 3)


raises = raises_exactly


@pytest.mark.parametrize("call, exc, message", [
    (lambda a3, a23: kol.insert_dim(a3, (1, -2)), ValueError, "repeated dim 1 in `dim` argument to insert_dim"),
    (lambda a3, a23: kol.unsqueeze(a3, (1, -2)), ValueError, "repeated dim 1 in `dim` argument to insert_dim"),
    (lambda a3, a23: kol.insert_dim(a23, (3, 0, 3, 0)), ValueError, "repeated dim 0 in `dim` argument to insert_dim"),
    (lambda a3, a23: kol.insert_dim(a3, 3), ValueError, "dim 3 is out of bounds for array of dimension 2"),
    (lambda a3, a23: kol.insert_dim(a3, (0, -4)), ValueError, "dim -4 is out of bounds for array of dimension 3"),
    (lambda a3, a23: kol.insert_dim(kol.asarray(np.zeros((1,) * 8)), 0), ValueError,
     "Cannot insert dims: output ndim 9 exceeds maximum supported 8"),
    (lambda a3, a23: kol.insert_dim(a3, tuple(range(9))), ValueError,
     "Cannot insert dims: output ndim 10 exceeds maximum supported 8"),
    (lambda a3, a23: kol.broadcast(a3, (2, 3)), ValueError,
     "Cannot broadcast array of shape [3] to shape [2, 3]: different number of dimensions"),
    (lambda a3, a23: kol.broadcast(a23, (2, -1, 1)), ValueError,
     "Cannot broadcast array of shape [2, 3] to shape [2, -1, 1]: different number of dimensions"),
    (lambda a3, a23: kol.broadcast(a3, tuple([1] * 9)), ValueError,
     "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda a3, a23: kol.broadcast(kol.asarray(np.zeros((1, 3))), (-2, 3)), ValueError,
     "Invalid broadcast shape dimension: expected non-negative or -1, got -2"),
    (lambda a3, a23: kol.broadcast(a23, (4, 3)), RuntimeError, "cannot broadcast dim 0 from length 2 to length 4"),
    (lambda a3, a23: a23.broadcast((2, 0)), RuntimeError, "cannot broadcast dim 1 from length 3 to length 0"),
    (lambda a3, a23: kol.broadcast(kol.asarray(np.zeros((1, 1, 1))), (2 ** 40, 2 ** 40, 0)), RuntimeError,
     "shape has overflowed u64 product with itemsize 8: [1099511627776, 1099511627776, 0]"),
])
def test_errors(call, exc, message):
    a3 = kol.asarray(np.arange(3))
    a23 = kol.asarray(np.zeros((2, 3)))
    with raises(exc, message):
        call(a3, a23)


@pytest.mark.parametrize("call, exc, message, arg", [
    (lambda a: kol.insert_dim(a, [0, 2]), TypeError, "expected an int, or a tuple of ints, got list", "dim"),
    (lambda a: a.unsqueeze(1.5), TypeError, "expected an int, or a tuple of ints, got float", "dim"),
    (lambda a: kol.insert_dim(a, (0, "x")), TypeError, "'str' object cannot be interpreted as an integer", "dim"),
    (lambda a: kol.insert_dim(a, 2 ** 31), OverflowError, None, "dim"),
    (lambda a: kol.broadcast(a, [3]), TypeError, "expected an int, or a tuple of ints, got list", "shape"),
    (lambda a: a.broadcast((2 ** 63,)), OverflowError, None, "shape"),
    (lambda a: kol.insert_dim(np.zeros(3)[::-1], 0), ValueError, "Negative strides are not supported", "array"),
])
def test_argument_errors_name_the_argument(call, exc, message, arg):
    a = kol.asarray(np.arange(3))
    assert_argument_error(lambda: call(a), exc, message, arg)


def test_dim_is_extracted_before_array():
    with pytest.raises(TypeError) as info:
        kol.insert_dim(np.zeros(3)[::-1], [0])
    assert info.value.__notes__ == ["while processing 'dim'"]


def test_signatures_and_docstrings():
    for name, sig, summary in [
            ("insert_dim", "(array, dim)", "Inserts length-1 dims into an array, as numpy.expand_dims does."),
            ("unsqueeze", "(array, dim)", "Inserts length-1 dims into an array, as numpy.expand_dims does."),
            ("broadcast", "(array, shape)", "Repeats the length-1 dims of an array to reach `shape`, as numpy.broadcast_to does.")]:
        f = getattr(kol, name)
        assert str(inspect.signature(f)) == sig
        assert f.__doc__.split("\n")[0] == summary
    assert "numpy.expand_dims" in kol.insert_dim.__doc__ and "insert_dim" in kol.unsqueeze.__doc__
    assert "-1" in kol.broadcast.__doc__
    for name, sig, target in [("insert_dim", "(self, /, dim)", "kol.insert_dim"),
                              ("unsqueeze", "(self, /, dim)", "kol.unsqueeze"),
                              ("broadcast", "(self, /, shape)", "kol.broadcast")]:
        m = getattr(kol.Array, name)
        assert str(inspect.signature(m)) == sig
        assert m.__doc__.endswith(f"See [`{target}()`][{target}].") and "\n" not in m.__doc__
    with pytest.raises(TypeError, match=re.escape("insert_dim() missing 1 required positional argument: 'dim'")):
        kol.insert_dim(kol.asarray(np.arange(3)))
    assert kol.insert_dim(array=np.arange(3), dim=0).shape == (1, 3)
    assert kol.broadcast(shape=(2, 3), array=np.zeros((1, 3))).shape == (2, 3)


def test_storage_tree():
    a = kol.compact(np.zeros((1, 3)))
    assert "InsertDim" in str(kol.insert_dim(a, 0)) and "Broadcast" in str(kol.broadcast(a, (2, 3)))
