"""where(condition, x, y): selection against np.where with broadcasting and scalars, its
refusals, and bit-exact moves of every dtype."""

import re

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, layouts


@pytest.mark.parametrize("kind", ["i1", "u2", "f2", "i4", "f4", "f8", "c8", "c16", "?"])
def test_matches_numpy_on_every_layout(kind):
    rng = np.random.default_rng(3)
    c = rng.integers(0, 2, (5, 17)).astype(bool)
    x = rng.integers(0, 100, (5, 17)).astype(kind)
    y = rng.integers(0, 100, (5, 17)).astype(kind)
    ly = dict(layouts(y))
    lc = dict(layouts(c))
    for name, a in layouts(x):
        cond = lc.get(name, lc["contiguous"])
        other = ly.get(name, ly["contiguous"])
        got = kol.where(cond, a, other).numpy()
        want = np.where(cond.numpy(), a.numpy(), other.numpy())
        assert_same_bits(got, want, name)


def test_broadcasting_and_scalars():
    c = np.array([[True, False, True], [False, True, False]])
    y = np.array([7, 8, 9], dtype=np.int32)
    got = kol.where(c, np.zeros((2, 3), dtype=np.int32), y)
    assert got.shape == (2, 3) and got.numpy().tolist() == [[0, 8, 0], [7, 0, 9]]
    assert got.dtype == np.int32
    x = np.arange(6.0).reshape(2, 3)
    assert_same_bits(kol.where(c, x, 0.5).numpy(), np.where(c, x, 0.5))
    assert_same_bits(kol.where(True, x, -x).numpy(), x)
    assert_same_bits(kol.where(np.array([False, True, False]), x, -1.0).numpy(), np.where([False, True, False], x, -1.0))
    assert_same_bits(kol.where(c[0], 2.5, x).numpy(), np.where(c[0], 2.5, x))
    assert kol.where(c, np.zeros(3, dtype=np.int32), np.int32(5)).numpy().tolist() == [[0, 5, 0], [5, 0, 5]]
    with pytest.raises(RuntimeError, match="operands could not be broadcast together"):
        kol.where(c, np.zeros((3, 2)), 1.0)


def test_refusals():
    x = np.zeros(4, dtype=np.int32)
    with pytest.raises(RuntimeError, match=re.escape("expected dtype bool but got i32")):
        kol.where(np.ones(4, dtype=np.int32), x, x)
    with pytest.raises(RuntimeError, match=re.escape("expected dtype bool but got i64")):
        kol.where(1, x, x)
    with pytest.raises(RuntimeError, match=re.escape("x and y arrays must have the same dtype, got i32 and i64")):
        kol.where(np.ones(4, dtype=bool), x, 1)
    # The condition is tested before x and y.
    with pytest.raises(RuntimeError, match=re.escape("expected dtype bool")):
        kol.where(np.ones(4, dtype=np.int8), x, 1.0)
    with pytest.raises(TypeError):
        kol.where(True, x)


def test_moves_bits_unchanged():
    nan = np.array([0x7FC00001, 0xFFC12345, 0x80000000], dtype=np.uint32).view(np.float32)
    other = np.array([1.0, -0.0, 3.0], dtype=np.float32)
    for cond, want in [(True, nan), (False, other)]:
        assert_same_bits(kol.where(np.full(3, cond), nan, other).numpy(), want)
    # A 12-byte struct moves through the byte copy, keeping its field names.
    dt = np.dtype([("a", "<i4"), ("b", "<f4"), ("c", "<u4")])
    xs = np.array([(1, 1.5, 2), (3, 4.5, 5), (6, 7.5, 8)], dtype=dt)
    ys = np.array([(-1, -1.5, 0), (-3, -4.5, 0), (-6, -7.5, 0)], dtype=dt)
    c = np.array([True, False, True])
    got = kol.where(c, xs, ys)
    assert got.dtype == dt
    assert_same_bits(got.numpy(), np.where(c, xs, ys))


def test_nonzero_condition_bytes_are_true_and_odd_lengths():
    raw = np.array([0, 1, 2, 255, 0, 128, 0, 3, 9, 0, 1, 0, 0, 7, 1, 0, 200], dtype=np.uint8)
    cond = raw.view(bool)
    for kind in ["u1", "u8", "c16", "f4"]:
        x = np.arange(17).astype(kind)
        y = -np.arange(17).astype(kind) if kind[0] != "u" else np.full(17, 99).astype(kind)
        assert_same_bits(kol.where(cond, x, y).numpy(), np.where(raw != 0, x, y))


def test_empty_and_zero_dim():
    assert kol.where(np.zeros((0, 3), dtype=bool), np.zeros((0, 3)), 1.0).numpy().shape == (0, 3)
    assert kol.where(np.bool_(False), np.float64(1.0), np.float64(2.0)).item() == 2.0
    assert "Where" in repr(kol.where(True, np.ones(2), np.zeros(2)))
