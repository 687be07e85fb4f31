"""concatenate and stack."""

import inspect

import numpy as np
import pytest

import kol
from numpy_oracle import assert_argument_error, assert_same_bits, layouts, raises_exactly, sample

DTYPES = ["i1", "u2", "f4", "f8", "c8", "?", [("a", "<i2"), ("b", "<f4")]]


raises = raises_exactly


def windows(shape):
    if 0 in shape or not shape:
        return []
    return [tuple(slice(min(1, e - 1), e) for e in shape), tuple(slice(e // 2, e // 2 + 1) for e in shape),
            tuple(slice(0, max(1, e - 1)) for e in shape)]


def check(result, want):
    assert_same_bits(result.numpy(), want, "full")
    for w in windows(want.shape):
        assert_same_bits(result.numpy(w), want[w], str(w))


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shapes, dim", [
    ([(2, 3), (4, 3)], 0), ([(2, 3), (2, 1), (2, 5)], -1), ([(3,), (0,), (2,)], 0), ([(2, 2, 3), (2, 1, 3)], 1),
    ([(1, 4), (3, 4), (2, 4), (1, 4)], 0), ([(0, 2), (0, 2)], 0),
])
def test_concatenate_matches_numpy_over_layouts(shapes, dim, dtype):
    xs = [sample(s, dtype, 17 * k) for k, s in enumerate(shapes)]
    want = np.concatenate(xs, axis=dim)
    per_input = [dict(layouts(x)) for x in xs]
    for name in per_input[0]:
        if name == "broadcast":  # its values differ from x's
            continue
        # Inputs without this layout (empty or 1-d ones) come contiguous.
        check(kol.concatenate([p.get(name, p["contiguous"]) for p in per_input], dim=dim), want)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape, count, dim", [
    ((3,), 2, 0), ((3,), 2, 1), ((3,), 3, -1), ((2, 3), 4, 1), ((2, 3), 2, -3), ((), 5, 0), ((0, 2), 2, 1),
])
def test_stack_matches_numpy_over_layouts(shape, count, dim, dtype):
    xs = [sample(shape, dtype, 13 * k) for k in range(count)]
    want = np.stack(xs, axis=dim)
    per_input = [dict(layouts(x)) for x in xs]
    for name in per_input[0]:
        if name == "broadcast":
            continue
        check(kol.stack([p.get(name, p["contiguous"]) for p in per_input], dim=dim), want)


def test_forty_compressed_inputs_read_by_windows():
    xs = [np.arange(k, k + 3 * (k % 5), dtype="f4").reshape(k % 5, 3) for k in range(40)]
    arrays = [kol.compact(x, params={"block_shape": (max(1, min(2, x.shape[0])), 2)}) for x in xs]
    want = np.concatenate(xs)
    c = kol.concatenate(arrays)
    assert c.shape == want.shape
    for b in range(0, want.shape[0], 3):
        for e in (b + 1, b + 4, b + 17, want.shape[0]):
            if e <= want.shape[0]:
                w = (slice(b, e), slice(1, 3))
                assert_same_bits(c.numpy(w), want[w], str(w))
    s = kol.stack([kol.compact(np.full((2, 3), k, dtype="i2")) for k in range(40)], dim=1)
    want_s = np.stack([np.full((2, 3), k, dtype="i2") for k in range(40)], axis=1)
    for w in [(slice(None), slice(17, 21)), (1, slice(0, 40, 1), slice(2, 3)), (0, 39)]:
        assert_same_bits(s.numpy(w), want_s[w], str(w))


def test_mixed_sources():
    a = kol.compact(np.arange(6.0).reshape(2, 3))
    got = kol.concatenate([a, np.ones((1, 3)), [[7.0, 8.0, 9.0]]])
    assert_same_bits(got.numpy(), np.concatenate([np.arange(6.0).reshape(2, 3), np.ones((1, 3)), [[7, 8, 9]]]))
    assert kol.stack([1, 2]).numpy().tolist() == [1, 2] and kol.stack([1, 2]).dtype == np.int64
    assert kol.stack([np.arange(2), kol.asarray(np.arange(2))]).shape == (2, 2)
    assert kol.stack([[[1, 2], [3, 4]]]).shape == (1, 2, 2)


def test_single_inputs_and_identity():
    a = kol.asarray(np.arange(6).reshape(2, 3))
    assert kol.concatenate([a]) is a and kol.concatenate([a], dim=-1) is a and kol.concatenate((a,), 1) is a
    with raises(ValueError, "dim 5 is out of bounds for array of dimension 2"):
        kol.concatenate([a], dim=5)
    one = kol.asarray(np.arange(3))
    s0 = kol.stack([one], dim=0)
    assert s0.shape == (1, 3) and "InsertDim" in str(s0)
    for d in (1, -1):
        s1 = kol.stack([one], dim=d)
        assert s1.shape == (3, 1) and "Stack" in str(s1)
        assert s1.numpy().tolist() == [[0], [1], [2]]
    made = kol.concatenate([np.arange(2)])
    assert type(made) is kol.Array


def test_results_carry_the_first_dtype_object():
    a = kol.compact(np.zeros((2, 3), dtype=">i4").astype("i4"))
    b = kol.asarray(np.ones((1, 3), dtype="i4"))
    for r in [kol.concatenate([a, b]), kol.stack([a, a]), kol.stack([a], dim=0), kol.stack([a], dim=2)]:
        assert r.dtype is a.dtype


@pytest.mark.parametrize("call, exc, message", [
    (lambda a, b: kol.concatenate([]), ValueError, "arrays must contain at least one array"),
    (lambda a, b: kol.stack(()), ValueError, "arrays must contain at least one array"),
    (lambda a, b: kol.concatenate([a, np.zeros(3)]), ValueError, "All arrays must have the same number of dimensions"),
    (lambda a, b: kol.stack([a, 1]), ValueError, "All arrays must have the same number of dimensions"),
    (lambda a, b: kol.concatenate([a, np.zeros(3)], dim=9), ValueError,
     "All arrays must have the same number of dimensions"),
    (lambda a, b: kol.concatenate([a, b], dim=2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda a, b: kol.concatenate([1, 2]), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda a, b: kol.stack([a, a], dim=3), ValueError, "dim 3 is out of bounds for array of dimension 3"),
    (lambda a, b: kol.stack([a, a], dim=-4), ValueError, "dim -4 is out of bounds for array of dimension 3"),
    (lambda a, b: kol.stack([np.zeros(3)] * 2, dim=2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda a, b: kol.stack([np.zeros(3)] * 2, dim=-3), ValueError,
     "dim -3 is out of bounds for array of dimension 2"),
    # Shape and dtype checks are the core's; nothing is converted.
    (lambda a, b: kol.concatenate([a, b], dim=1), RuntimeError,
     "cannot stack arrays of different shapes: [2, 3] != [1, 3]"),
    (lambda a, b: kol.concatenate([a, np.zeros((2, 3), "f4")]), RuntimeError,
     "cannot stack arrays of different dtypes: i32 != f32"),
    (lambda a, b: kol.stack([a, b]), RuntimeError, "cannot stack arrays of different shapes: [2, 3] != [1, 3]"),
    (lambda a, b: kol.stack([1, 2.5]), RuntimeError, "cannot stack arrays of different dtypes: i64 != f64"),
    (lambda a, b: kol.stack([np.zeros((1,) * 8)] * 2), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda a, b: kol.stack([np.zeros((1,) * 8)]), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda a, b: kol.concatenate([kol.broadcast(np.zeros(1, "u1"), 2 ** 63 - 1)] * 3), RuntimeError,
     "shape has overflowed u64 product with itemsize 1: [18446744073709551615]"),
    (lambda a, b: kol.concatenate([kol.broadcast(np.zeros(1, "u2"), 2 ** 62)] * 2), RuntimeError,
     "shape has overflowed u64 product with itemsize 2: [9223372036854775808]"),
])
def test_errors(call, exc, message):
    a = kol.asarray(np.zeros((2, 3), dtype="i4"))
    b = kol.asarray(np.zeros((1, 3), dtype="i4"))
    with raises(exc, message):
        call(a, b)


def test_sums_of_extents_past_two_to_the_63():
    half = kol.broadcast(np.full(1, 5, "u1"), 2 ** 63 - 1)
    c = kol.concatenate([half, half, np.array([9], "u1")])
    assert c.shape == (2 ** 64 - 1,)
    assert c[-1] == 9 and c[2 ** 63 - 1] == 5 and c[-2:].tolist() == [5, 9]


@pytest.mark.parametrize("call, exc, arg, message", [
    (lambda: kol.concatenate("ab"), TypeError, "arrays", "Can't extract `str` to `Vec`"),
    (lambda: kol.stack(5), TypeError, "arrays", "'int' object cannot be converted to 'Sequence'"),
    (lambda: kol.concatenate([np.zeros(2)], dim=1.0), TypeError, "dim", None),
    (lambda: kol.stack([np.zeros(2)], dim=2 ** 31), OverflowError, "dim", None),
])
def test_argument_errors_name_the_argument(call, exc, arg, message):
    assert_argument_error(call, exc, message, arg)


class Endless:
    """A sequence whose `__getitem__` never raises IndexError: only its length ends it. `length`
    is what `__len__` returns, or an exception type that it raises (made anew at each call)."""

    def __init__(self, length):
        self.length = length
        self.reads = 0

    def __len__(self):
        if isinstance(self.length, type):
            raise self.length("no length")
        return self.length

    def __getitem__(self, i):
        self.reads += 1
        return np.full(2, i, "u1")


@pytest.mark.parametrize("join", [kol.concatenate, kol.stack])
@pytest.mark.parametrize("length, exc, message", [
    (LookupError, LookupError, "no length"),
    (KeyboardInterrupt, KeyboardInterrupt, "no length"),
    ("3", TypeError, "'str' object cannot be interpreted as an integer"),
    (-1, ValueError, "__len__() should return >= 0"),
])
def test_a_failing_length_is_raised_before_any_item_is_read(join, length, exc, message):
    seq = Endless(length)
    assert_argument_error(lambda: join(seq), exc, message, "arrays")
    assert seq.reads == 0


def test_a_sequence_is_read_by_its_length():
    seq = Endless(3)
    check(kol.concatenate(seq), np.array([0, 0, 1, 1, 2, 2], "u1"))
    assert seq.reads == 3
    check(kol.stack(seq, dim=1), np.array([[0, 1, 2], [0, 1, 2]], "u1"))
    assert seq.reads == 6
    with raises(ValueError, "arrays must contain at least one array"):
        kol.concatenate(Endless(0))


def test_item_conversion_errors_pass_through():
    with pytest.raises(ValueError, match="Negative strides are not supported"):
        kol.concatenate([np.zeros(3), np.zeros(3)[::-1]])


def test_signatures_and_docstrings():
    for name, summary in [("concatenate", "Joins arrays end to end along an existing dim, as numpy.concatenate does."),
                          ("stack", "Joins arrays of one shape along a new dim, as numpy.stack does.")]:
        f = getattr(kol, name)
        assert str(inspect.signature(f)) == "(arrays, dim=0)"
        assert f.__doc__.split("\n")[0] == summary
        assert "no upcasting" in f.__doc__
        assert not hasattr(kol.Array, name)
    assert kol.concatenate(dim=0, arrays=[np.zeros(1), np.zeros(2)]).shape == (3,)
