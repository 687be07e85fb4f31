"""remove_dim, squeeze, permute_dims, swapdims, Array.T, roll, reshape and flatten."""

import inspect

import numpy as np
import pytest

import kol
from numpy_oracle import (SHAPE_DTYPES, assert_argument_error, assert_same_bits, check_against_numpy,
                          raises_exactly, sample)

DTYPES = SHAPE_DTYPES
raises = raises_exactly


def call_form(name, *args, method=False):
    if method:
        return lambda a: getattr(a, name)(*args)
    return lambda a: getattr(kol, name)(a, *args)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, dim", [
    ((1, 3), 0), ((1, 2, 1), (2, 0)), ((4, 1, 5), -2), ((1, 1), (0, 1)), ((3, 1), (-1,)), ((0, 1, 3), 1),
])
@pytest.mark.parametrize("method", [False, True])
def test_remove_dim_and_squeeze_match_numpy(method, shape, dim, dtype):
    x = sample(shape, dtype)
    check_against_numpy(call_form("remove_dim", dim, method=method), lambda v: np.squeeze(v, dim), x)
    check_against_numpy(call_form("squeeze", dim, method=method), lambda v: np.squeeze(v, dim), x)
    check_against_numpy(call_form("squeeze", method=method), np.squeeze, x)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, dims", [
    ((2, 3), None), ((2, 3), [-1, 0]), ((4, 5, 6), (2, 0, 1)), ((4, 5, 6), [1, 2, 0]), ((3, 1, 4, 2), (3, 1, 0, 2)),
    ((0, 3, 2), (1, 2, 0)),
])
@pytest.mark.parametrize("method", [False, True])
def test_permute_dims_matches_transpose(method, shape, dims, dtype):
    check_against_numpy(call_form("permute_dims", dims, method=method), lambda v: np.transpose(v, dims),
                        sample(shape, dtype))


@pytest.mark.parametrize("shape", [(2, 3), (4, 5, 6), (2, 1, 3, 2)])
def test_transpose_property_and_swapdims(shape):
    x = sample(shape, "f8")
    check_against_numpy(lambda a: a.T, lambda v: v.T, x)
    n = len(shape)
    for d0, d1 in [(0, n - 1), (-1, -2), (1, 0)]:
        check_against_numpy(lambda a: kol.swapdims(a, d0, d1), lambda v: np.swapaxes(v, d0, d1), x)
        check_against_numpy(lambda a: a.swapdims(d0, d1), lambda v: np.swapaxes(v, d0, d1), x)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, shift, dim", [
    ((5,), 2, None), ((5,), -1, None), ((5,), 7, 0), ((5,), -7, -1), ((5,), 5, 0), ((7, 4), 3, 0), ((7, 4), -5, 1),
    ((3, 8, 5), 2 ** 40 + 3, 1), ((3, 8, 5), -(2 ** 63), 2), ((0, 3), 4, 0), ((4, 0), 1, 0),
])
@pytest.mark.parametrize("method", [False, True])
def test_roll_matches_numpy(method, shape, shift, dim, dtype):
    check_against_numpy(call_form("roll", shift, dim, method=method), lambda v: np.roll(v, shift, dim),
                        sample(shape, dtype))


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, new", [
    ((2, 3), -1), ((2, 3), (-1, 2)), ((2, 3), (3, -1)), ((6, 5), (5, 6)), ((6, 5), (3, 2, 5)), ((4, 6), (4, 2, 3)),
    ((2, 3, 4), (6, 4)), ((2, 3, 4), (2, 12)), ((2, 3, 4), (4, 3, 2)), ((3, 4), (3, 1, 4)), ((3, 1, 4), (3, 4)),
    ((12,), (2, 1, 3, 2)), ((1, 1), ()), ((), (1, 1)), ((0, 3), (5, 0, 2)), ((7, 9), (9, 7)),
])
@pytest.mark.parametrize("method", [False, True])
def test_reshape_matches_numpy(method, shape, new, dtype):
    check_against_numpy(call_form("reshape", new, method=method), lambda v: np.reshape(v, new), sample(shape, dtype))


@pytest.mark.parametrize("shape", [(2, 3), (7, 9), (4, 3, 5), (1,), (), (0, 4)])
@pytest.mark.parametrize("method", [False, True])
def test_flatten_matches_ravel(method, shape):
    check_against_numpy(call_form("flatten", method=method), np.ravel, sample(shape, "u2"))


def windows(shape, rng, count=12):
    """Random sub-regions (tuples of slices, some integers) of `shape`."""
    out = []
    for _ in range(count):
        w = []
        for e in shape:
            if e == 0:
                w.append(slice(None))
            elif rng.random() < 0.2:
                w.append(int(rng.integers(e)))
            else:
                a = int(rng.integers(e))
                w.append(slice(a, int(rng.integers(a + 1, e + 1))))
        out.append(tuple(w))
    return out


@pytest.mark.parametrize("name, build, reference", [
    ("transpose of a reshape", lambda a: kol.reshape(a, (6, 35)).T, lambda x: x.reshape(6, 35).T),
    ("reshape of a transpose", lambda a: kol.reshape(a.T, (-1, 15)), lambda x: x.T.reshape(-1, 15)),
    ("roll, swap and flatten", lambda a: kol.flatten(kol.swapdims(kol.roll(a, 4, 1), 0, 2)),
     lambda x: np.ravel(np.swapaxes(np.roll(x, 4, 1), 0, 2))),
    ("squeeze of inserted dims", lambda a: kol.squeeze(kol.reshape(kol.insert_dim(a, (0, 2)), (1, 15, 1, 14))),
     lambda x: np.squeeze(x.reshape(15, 14))),
    ("rolls on two dims", lambda a: kol.roll(kol.roll(kol.permute_dims(a, (1, 2, 0)), -3, 0), 5, 2),
     lambda x: np.roll(np.roll(np.transpose(x, (1, 2, 0)), -3, 0), 5, 2)),
    ("reshape of a reshape", lambda a: kol.reshape(kol.reshape(a, (10, 21)), (7, 30)),
     lambda x: x.reshape(10, 21).reshape(7, 30)),
])
def test_chains_over_compressed_blocks(name, build, reference):
    x = np.arange(210, dtype="f8").reshape(3, 5, 14) * 1.5
    want = reference(x)
    rng = np.random.default_rng(18)
    for blocks in [(1, 2, 3), (2, 5, 4), (3, 1, 14)]:
        r = build(kol.compact(x, params={"block_shape": blocks}))
        assert_same_bits(r.numpy(), want, f"{name} {blocks}")
        for w in windows(want.shape, rng):
            assert_same_bits(r.numpy(w), want[w], f"{name} {blocks} {w}")
        out = np.full(want.shape, -1.0)
        assert r.numpy(out=out) is out
        assert_same_bits(out, want, f"{name} {blocks} out")
        # A destination that is not C-ordered.
        fortran = np.asfortranarray(np.full(want.shape, -1.0))
        r.numpy(out=fortran)
        assert_same_bits(fortran, want, f"{name} {blocks} Fortran out")


def test_large_reshape_reads_in_pieces():
    # More than one preferred read: the view is read piece by piece, each piece in whole rows.
    x = np.random.default_rng(0).random((700, 300))
    a = kol.compact(x, params={"block_shape": (64, 64), "read_size": (32768, 131072)})
    assert_same_bits(kol.flatten(a).numpy(), x.ravel())
    assert_same_bits(kol.reshape(a, (300, 700)).numpy(), x.reshape(300, 700))
    assert_same_bits(a.T.numpy(), x.T)
    assert_same_bits(kol.reshape(a, (-1,)).numpy((slice(12345, 150001),)), x.ravel()[12345:150001])


def test_identity_calls_return_the_input():
    a = kol.asarray(np.arange(6).reshape(2, 3))
    assert kol.remove_dim(a, ()) is a and a.remove_dim(()) is a
    assert kol.squeeze(a) is a and a.squeeze() is a
    assert kol.permute_dims(a, [0, 1]) is a and kol.permute_dims(a, (-2, -1)) is a
    assert kol.swapdims(a, 1, 1) is a and kol.swapdims(a, 1, -1) is a
    assert kol.roll(a, 0, 1) is a
    assert kol.reshape(a, (2, 3)) is a and kol.reshape(a, (2, -1)) is a and a.reshape((-1, 3)) is a
    one = kol.asarray(np.arange(3))
    assert one.T is one and kol.permute_dims(one) is one and kol.flatten(one) is one and one.flatten() is one
    zero = kol.asarray(np.array(4.0))
    assert zero.T is zero and kol.squeeze(zero) is zero and kol.permute_dims(zero, []) is zero
    # A shift that is a multiple of the extent still makes a view.
    r = kol.roll(one, 3)
    assert r is not one and r.numpy().tolist() == [0, 1, 2]
    # Not a kol.Array: the array made from it.
    x = np.zeros((2, 3))
    for made in [kol.permute_dims(x, [0, 1]), kol.reshape(x, (2, 3)), kol.squeeze(x), kol.roll(x, 0, 0),
                 kol.flatten(np.arange(3))]:
        assert type(made) is kol.Array
    assert kol.flatten(7).shape == (1,) and kol.flatten(kol.asarray(np.array(2))).numpy().tolist() == [2]


def test_results_carry_the_input_dtype_object():
    for dt in ["i4", ">f8", [("a", "<i2"), ("b", "<f4")]]:
        a = kol.asarray(np.zeros((1, 3, 2), dtype=dt))
        for r in [kol.remove_dim(a, 0), kol.squeeze(a), kol.permute_dims(a), a.T, kol.swapdims(a, 1, 2),
                  kol.roll(a, 1, 1), kol.reshape(a, -1), kol.flatten(a), a.reshape((3, 2))]:
            assert r.dtype is a.dtype
    b = kol.compact(np.zeros((2, 2), dtype="u2"))
    assert b.T.dtype is b.dtype and b.dtype == np.dtype("u2")


ARRAY_23 = lambda: kol.asarray(np.zeros((2, 3)))


@pytest.mark.parametrize("call, exc, message", [
    (lambda: kol.remove_dim(kol.asarray(np.zeros((1, 3))), (0, -2)), RuntimeError, "duplicate dim 0"),
    (lambda: kol.remove_dim(ARRAY_23(), 0), RuntimeError,
     "cannot remove dim 0 with size 2 (only size-1 dims can be removed)"),
    (lambda: kol.squeeze(kol.asarray(np.zeros((1, 0))), (0, 1)), RuntimeError,
     "cannot remove dim 1 with size 0 (only size-1 dims can be removed)"),
    (lambda: kol.remove_dim(ARRAY_23(), 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: kol.squeeze(ARRAY_23(), -3), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    (lambda: kol.remove_dim(ARRAY_23(), tuple(range(9))), ValueError,
     "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: kol.permute_dims(ARRAY_23(), [1, 1]), RuntimeError, "duplicate dim 1 in dims [1, 1]"),
    (lambda: kol.permute_dims(ARRAY_23(), [-1, 1]), RuntimeError, "duplicate dim 1 in dims [1, 1]"),
    (lambda: kol.permute_dims(ARRAY_23(), [0]), RuntimeError, "dims length 1 does not match array ndim 2"),
    (lambda: kol.permute_dims(ARRAY_23(), [0, 1] * 5), RuntimeError, "dims length 10 does not match array ndim 2"),
    (lambda: kol.permute_dims(ARRAY_23(), [0, 2]), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: kol.swapdims(kol.asarray(np.zeros((2, 3, 4))), 0, 3), ValueError,
     "dim 3 is out of bounds for array of dimension 3"),
    (lambda: kol.swapdims(kol.asarray(np.array(1.0)), 0, 0), ValueError,
     "dim 0 is out of bounds for array of dimension 0"),
    (lambda: kol.roll(ARRAY_23(), 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: kol.roll(ARRAY_23(), 0), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: kol.roll(kol.asarray(np.array(1.0)), 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: kol.roll(ARRAY_23(), 0, 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: kol.reshape(ARRAY_23(), 4), RuntimeError, "cannot reshape array of shape [2, 3] into shape [4]"),
    (lambda: kol.reshape(ARRAY_23(), ()), RuntimeError, "cannot reshape array of shape [2, 3] into shape []"),
    (lambda: kol.reshape(kol.asarray(np.zeros(1)), (2 ** 32, 2 ** 32)), RuntimeError,
     "cannot reshape array of shape [1] into shape [4294967296, 4294967296]"),
    (lambda: kol.reshape(ARRAY_23(), (-1, -1)), ValueError, "Only one dimension can be inferred (-1)"),
    (lambda: kol.reshape(ARRAY_23(), (-2, -1, -1)), ValueError, "shape must be non negative or -1"),
    (lambda: kol.reshape(ARRAY_23(), (-1, -1, -2)), ValueError, "Only one dimension can be inferred (-1)"),
    (lambda: kol.reshape(ARRAY_23(), (4, -1)), ValueError, "Cannot infer dimension size"),
    (lambda: kol.reshape(ARRAY_23(), (0, -1)), ValueError, "Cannot infer dimension size"),
    (lambda: kol.reshape(kol.asarray(np.zeros((0, 3))), (3, -1)), ValueError, "Cannot infer dimension size"),
    (lambda: kol.reshape(ARRAY_23(), (1,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
])
def test_errors(call, exc, message):
    with raises(exc, message):
        call()


def test_reshape_of_an_empty_array_without_inference():
    assert kol.reshape(kol.asarray(np.zeros((0, 3))), (0, 5)).shape == (0, 5)
    assert kol.reshape(kol.compact(np.zeros((0, 3))), (5, 0, 2)).numpy().shape == (5, 0, 2)


def test_counts_from_two_to_the_63():
    # 2^63 one-byte elements (a broadcast bool, never materialised).
    huge = kol.broadcast(kol.asarray(np.ones((1, 1), dtype=bool)), (2 ** 62, 2))
    with raises(ValueError, "shape must be non negative or -1"):
        kol.flatten(huge)
    with raises(ValueError, "shape must be non negative or -1"):
        huge.flatten()
    assert kol.reshape(huge, (2, -1)).shape == (2, 2 ** 62)
    # Extents beyond the signed range roll by their exact residue.
    m = 2 ** 64 - 2 ** 32
    wide = kol.reshape(kol.broadcast(kol.asarray(np.ones((1, 1), dtype=bool)), (2 ** 32, 2 ** 32 - 1)), -1)
    r = kol.roll(wide, -(2 ** 63))
    assert r.shape == (m,)
    assert r.numpy((slice(2 ** 63 - 2 ** 32 - 1, 2 ** 63 - 2 ** 32 + 2),)).tolist() == [True] * 3


@pytest.mark.parametrize("call, exc, message, arg", [
    (lambda a: kol.remove_dim(a, [0]), TypeError, "expected an int, or a tuple of ints, got list", "dim"),
    (lambda a: a.squeeze(1.5), TypeError, "expected an int, or a tuple of ints, got float", "dim"),
    (lambda a: kol.squeeze(a, 2 ** 31), OverflowError, None, "dim"),
    (lambda a: kol.permute_dims(a, "01"), TypeError, "Can't extract `str` to `Vec`", "dims"),
    (lambda a: a.permute_dims(3), TypeError, "'int' object cannot be converted to 'Sequence'", "dims"),
    (lambda a: kol.permute_dims(a, [0, 1.0]), TypeError, "'float' object cannot be interpreted as an integer", "dims"),
    (lambda a: kol.swapdims(a, 0, 2 ** 31), OverflowError, None, "dim1"),
    (lambda a: kol.swapdims(a, "0", 1), TypeError, "'str' object cannot be interpreted as an integer", "dim0"),
    (lambda a: kol.roll(a, 2 ** 63, 0), OverflowError, None, "shift"),
    (lambda a: kol.roll(a, 1.0, 0), TypeError, "'float' object cannot be interpreted as an integer", "shift"),
    (lambda a: a.roll(1, 0.0), TypeError, "'float' object cannot be interpreted as an integer", "dim"),
    (lambda a: kol.reshape(a, [6]), TypeError, "expected an int, or a tuple of ints, got list", "shape"),
    (lambda a: a.reshape((2 ** 63,)), OverflowError, None, "shape"),
    (lambda a: kol.flatten(np.zeros(3)[::-1]), ValueError, "Negative strides are not supported", "array"),
    # The other arguments are converted before `array`.
    (lambda a: kol.reshape(np.zeros(3)[::-1], [3]), TypeError, "expected an int, or a tuple of ints, got list",
     "shape"),
])
def test_argument_errors_name_the_argument(call, exc, message, arg):
    a = kol.asarray(np.zeros((2, 3)))
    assert_argument_error(lambda: call(a), exc, message, arg)


def test_lists_and_tuples_of_dims_agree():
    x = sample((2, 3, 4))
    a = kol.asarray(x)
    for dims in [[2, 0, 1], (2, 0, 1), range(3)]:
        assert_same_bits(kol.permute_dims(a, dims).numpy(), np.transpose(x, tuple(dims)))


def test_signatures_and_docstrings():
    for name, sig, summary in [
            ("remove_dim", "(array, dim)", "Removes length-1 dims from an array, as numpy.squeeze does with an axis."),
            ("squeeze", "(array, dim=None)", "Removes length-1 dims from an array, as numpy.squeeze does."),
            ("permute_dims", "(array, dims=None)", "Reorders the dims of an array, as numpy.transpose does."),
            ("swapdims", "(array, dim0, dim1)", "Exchanges two dims of an array, as numpy.swapaxes does."),
            ("roll", "(array, shift, dim=None)",
             "Shifts the elements of an array cyclically along one dim, as numpy.roll does with an axis."),
            ("reshape", "(array, shape)", "Reinterprets an array with a different shape."),
            ("flatten", "(array)", "Collapses an array into a single dimension.")]:
        f = getattr(kol, name)
        assert str(inspect.signature(f)) == sig
        assert f.__doc__.split("\n")[0] == summary
    assert "kol.compact" in kol.reshape.__doc__ and "(-1, 2)" in kol.reshape.__doc__
    assert "[1, 2, 3, 4, 5, 6]" in kol.flatten.__doc__
    for name, target in [("remove_dim", "kol.remove_dim"), ("squeeze", "kol.squeeze"),
                         ("permute_dims", "kol.permute_dims"), ("swapdims", "kol.swapdims"), ("roll", "kol.roll")]:
        assert getattr(kol.Array, name).__doc__.endswith(f"See [`{target}()`][{target}].")
    assert kol.Array.reshape.__doc__ == ("Reinterprets an array with a different shape. "
                                         "See [`kol.reshape()`][kol.reshape].")
    assert kol.Array.flatten.__doc__ == ("Collapses the array into a single dimension. "
                                         "See [`kol.flatten()`][kol.flatten].")
    assert isinstance(inspect.getattr_static(kol.Array, "T"), type(kol.Array.shape))
    assert "permute_dims" in kol.Array.T.__doc__
    assert kol.roll(array=np.arange(3), shift=1, dim=0).numpy().tolist() == [2, 0, 1]
    with pytest.raises(TypeError):
        kol.asarray(np.zeros(2)).remove_dim()  # no default, unlike squeeze


def test_storage_tree():
    a = kol.compact(np.zeros((1, 3, 2)))
    for r, name in [(kol.squeeze(a), "RemoveDim"), (a.T, "PermuteDims"), (kol.roll(a, 1, 1), "Roll"),
                    (kol.flatten(a), "Reshape")]:
        assert name in str(r)
