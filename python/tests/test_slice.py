"""slice and basic indexing: one index parser behind kol.slice, Array.slice, a[...] and numpy(...)."""

import inspect

import numpy as np
import pytest

import kol
from numpy_oracle import assert_argument_error, assert_same_bits, check_against_numpy, raises_exactly

BAD_ITEM = "only integers, slices (`:`), and ellipsis (`...`) are valid indices"

# Indices that NumPy, a[index] and kol.slice read alike, on an array of shape (3, 4).
SHARED = [
    1, -1, -3, (1, 2), (-1, slice(1, 3)), (Ellipsis, 2), (Ellipsis, -4), (0, Ellipsis), (1, Ellipsis, 3),
    slice(1, 1), slice(0, 2), slice(None, -1), slice(-2, None), slice(-3, 3), slice(None, 10 ** 30),
    (slice(0, 2), slice(1, 3)), (slice(None), 0), (), Ellipsis, (Ellipsis,), np.int64(2), (np.int32(-1), np.uint8(3)),
]


def slicers():
    return {
        "kol.slice": lambda a, i: kol.slice(a, i).numpy(),
        "Array.slice": lambda a, i: a.slice(i).numpy(),
        "keywords": lambda a, i: kol.slice(index=i, array=a).numpy(),
        "a[i]": lambda a, i: a[i],
        "numpy(i)": lambda a, i: a.numpy(i),
    }


@pytest.mark.parametrize("index", SHARED, ids=repr)
@pytest.mark.parametrize("how", list(slicers()))
def test_shared_indices_equal_numpy(how, index):
    x = np.arange(12, dtype="i4").reshape(3, 4)
    read = slicers()[how]
    for a in [kol.asarray(x), kol.compact(x, params={"block_shape": (2, 3)})]:
        assert_same_bits(read(a, index), x[index], f"{how} {index!r}")


@pytest.mark.parametrize("dtype", ["i1", "u2", "f4", "c16", "?", [("a", "<i2"), ("b", "<f8")]], ids=str)
@pytest.mark.parametrize("index", [(slice(1, 3), slice(0, 2)), (Ellipsis, 1), 0, (slice(None), slice(2, 3))],
                         ids=repr)
def test_slice_of_every_layout_reads_sub_regions(index, dtype):
    x = np.zeros((4, 5), dtype=dtype)
    if x.dtype.fields:
        x["a"] = np.arange(20).reshape(4, 5)
    else:
        x[...] = (np.arange(20).reshape(4, 5) % 3).astype(x.dtype)
    check_against_numpy(lambda a: kol.slice(a, index), lambda y: y[index], x)


def test_shapes_of_the_result():
    a = kol.compact(np.arange(12).reshape(3, 4))
    assert kol.slice(a, 1).shape == (4,)
    assert kol.slice(a, (slice(0, 2), slice(1, 3))).shape == (2, 2)
    assert kol.slice(a, (1, 2)).shape == () and kol.slice(a, (1, 2)).item() == 6
    assert kol.slice(a, ()).shape == (3, 4) and kol.slice(a, Ellipsis).shape == (3, 4)
    s = kol.slice(np.zeros(()), ())
    assert s.shape == () and kol.slice(s, Ellipsis).shape == ()
    # Lazy chains of slices read the composed region.
    nested = kol.slice(kol.slice(a, (slice(1, 3), slice(None))), (Ellipsis, slice(1, 4)))
    assert_same_bits(nested.numpy(), np.arange(12).reshape(3, 4)[1:3, 1:4])
    assert "Slice" in str(kol.slice(a, slice(0, 2))) and "RemoveDim" in str(kol.slice(a, 0))


# Failures of kol.slice and of a[index], in the parser's order. Where the two differ (a slice may
# start at the dim's length only in kol.slice), the last column holds what a[index] raises.
SAME = object()
ERRORS = [
    (3, IndexError, "index 3 is out of bounds for dim 0 with size 3", SAME),
    (-4, IndexError, "index -4 is out of bounds for dim 0 with size 3", SAME),
    ((0, 4), IndexError, "index 4 is out of bounds for dim 1 with size 4", SAME),
    ((0, 0, 0), IndexError, "too many indices for array: array is 2-dimensional, but 3 were indexed", SAME),
    ((0,) * 9, IndexError, "too many indices for array: array is 2-dimensional, but 9 were indexed", SAME),
    ((Ellipsis, Ellipsis), IndexError, "an index can only have a single ellipsis ('...')", SAME),
    ((Ellipsis, Ellipsis, 1.5), TypeError, BAD_ITEM, SAME),
    (slice(4, None), IndexError, "slice start 4 is out of bounds for dim 0 with size 3", SAME),
    (slice(-4, None), IndexError, "slice start -4 is out of bounds for dim 0 with size 3", SAME),
    (slice(None, 5), IndexError, "slice stop 5 is out of bounds for dim 0 with size 3", SAME),
    (slice(0, -4), IndexError, "slice stop -4 is out of bounds for dim 0 with size 3", SAME),
    (slice(2, 1), IndexError, "slice start 2 must be <= stop 1 for dim 0", SAME),
    ((0, slice(3, -2)), IndexError, "slice start 3 must be <= stop -2 for dim 1", SAME),
    (slice(None, None, 2), ValueError, "slice step must be 1", SAME),
    (slice(None, None, -1), ValueError, "slice step must be 1", SAME),
    ([0, 1], TypeError, BAD_ITEM, SAME),
    (2.0, TypeError, BAD_ITEM, SAME),
    ("a", TypeError, BAD_ITEM, SAME),
    (2 ** 64, TypeError, BAD_ITEM, SAME),
    ((0, -(2 ** 63) - 1), TypeError, BAD_ITEM, SAME),
    # Bools are refused as items (NumPy reads them as masks that add a dim).
    (True, TypeError, BAD_ITEM, SAME),
    ((0, np.False_), TypeError, BAD_ITEM, SAME),
    (None, TypeError, BAD_ITEM, SAME),
    # A start at the extent: empty in kol.slice, refused by a[index].
    (slice(3, None), None, (0, 4), (IndexError, "slice start 3 is out of bounds for dim 0 with size 3")),
    ((1, slice(4, 4)), None, (0,), (IndexError, "slice start 4 is out of bounds for dim 1 with size 4")),
    ((slice(-3, 0), slice(4, None)), None, (0, 0), (IndexError, "slice start 4 is out of bounds for dim 1 with size 4")),
]


raises = raises_exactly


@pytest.mark.parametrize("index, exc, message, getitem", ERRORS, ids=[repr(e[0]) for e in ERRORS])
def test_index_errors(index, exc, message, getitem):
    a = kol.compact(np.arange(12.0).reshape(3, 4))
    if exc is None:
        assert kol.slice(a, index).shape == message and a.slice(index).numpy().shape == message
    else:
        with raises(exc, message):
            kol.slice(a, index)
        with raises(exc, message):
            a.slice(index)
    g_exc, g_message = (exc, message) if getitem is SAME else getitem
    with raises(g_exc, g_message):
        a[index]
    if index is not None:  # numpy(None) reads the whole array
        with raises(g_exc, g_message):
            a.numpy(index)


def test_zero_step_and_empty_dims():
    a = kol.asarray(np.zeros((0, 3)))
    assert kol.slice(a, slice(None)).shape == (0, 3)
    with raises(IndexError, "slice start 0 is out of bounds for dim 0 with size 0"):
        a[:]
    assert kol.slice(a, Ellipsis).shape == (0, 3) and a[...].shape == (0, 3)
    for read in [lambda i: kol.slice(a, i), lambda i: a[i]]:
        with raises(IndexError, "index 0 is out of bounds for dim 0 with size 0"):
            read(0)
    b = kol.asarray(np.arange(5))
    assert kol.slice(b, slice(5, None)).numpy().shape == (0,)
    with raises(IndexError, "slice start 6 is out of bounds for dim 0 with size 5"):
        kol.slice(b, slice(6, None))
    with pytest.raises(ValueError) as info:
        kol.slice(b, slice(None, None, 0))
    assert str(info.value) != "slice step must be 1"  # the interpreter's own
    with raises(IndexError, "too many indices for array: array is 0-dimensional, but 1 were indexed"):
        kol.slice(kol.asarray(np.zeros(())), 0)


def test_positions_of_extents_beyond_two_to_the_63():
    # Bytes of extent 2^64 - 1 (broadcasts joined): negative positions wrap exactly.
    seven = kol.asarray(np.array([7], dtype="u1"))
    half = kol.broadcast(seven, (2 ** 63 - 1,))
    big = kol.concatenate([half, half, seven])
    assert big[-1] == 7 and big[-(2 ** 63)] == 7 and big[2 ** 63 - 1] == 7
    for read in [lambda i: kol.slice(big, i).numpy(), lambda i: big[i]]:
        assert read(slice(-3, None)).tolist() == [7, 7, 7]
        assert read(slice(-(2 ** 63), -(2 ** 63) + 2)).shape == (2,)
        assert read(slice(2 ** 63 - 4, 2 ** 63 - 2)).shape == (2,)
    assert kol.slice(big, slice(-5, -1)).shape == (4,)
    assert kol.slice(big, -2).shape == ()
    assert kol.slice(big, slice(None)).shape == (2 ** 64 - 1,)
    # A stop at or beyond the largest index means the dim's end, however long the dim.
    assert kol.slice(big, slice(2 ** 63 - 2, 2 ** 63)).shape == (2 ** 63 + 1,)
    assert kol.slice(big, slice(1, 10 ** 30)).shape == (2 ** 64 - 2,)
    odd = kol.concatenate([half, kol.broadcast(seven, (6,))])
    assert kol.slice(odd, slice(-(2 ** 63), None)).shape == (2 ** 63,)
    with raises(IndexError, "slice start -9223372036854775808 must be <= stop 3 for dim 0"):
        kol.slice(odd, slice(-(2 ** 63), 3))


def test_inputs_and_results():
    nested = kol.slice([[1, 2], [3, 4]], 0)
    assert nested.shape == (2,) and nested.numpy().tolist() == [1, 2]
    a = kol.asarray(np.zeros((2, 3), dtype=">f8"))
    assert kol.slice(a, 1).dtype is a.dtype and a.slice(slice(0, 1)).dtype is a.dtype
    b = kol.compact(np.zeros((2, 3), dtype="u2"))
    r = kol.slice(b, (Ellipsis, 1))
    assert r.dtype is b.dtype
    assert_argument_error(lambda: kol.slice(np.zeros(3)[::-1], 0), ValueError, "Negative strides are not supported",
                          "array")


def test_signatures_and_docstrings():
    assert str(inspect.signature(kol.slice)) == "(array, index)"
    assert kol.slice.__doc__.split("\n")[0] == "Selects part of an array with a basic index, as a lazy view."
    m = kol.Array.slice
    assert str(inspect.signature(m)) == "(self, /, index)" and m.__doc__.endswith("See [`kol.slice()`][kol.slice].")
    with raises(TypeError, "slice() missing 1 required positional argument: 'index'"):
        kol.slice(np.zeros(3))
