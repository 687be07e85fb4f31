"""The comparison and extremum functions against NumPy on every dtype pair their tables admit, the
half-precision tests over every bit pattern, the pinned tie and NaN rules of maximum and minimum,
promotion and refusals, and the rich comparison of Array."""

import itertools
import math
import re

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_binary_against_numpy

KINDS = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8", "c8", "c16", "?"]
NAMES = {"i1": "i8", "i2": "i16", "i4": "i32", "i8": "i64", "u1": "u8", "u2": "u16", "u4": "u32", "u8": "u64",
         "f2": "f16", "f4": "f32", "f8": "f64", "c8": "Complex<f32>", "c16": "Complex<f64>", "?": "bool"}
TESTS = {"equal": np.equal, "not_equal": np.not_equal, "less": np.less, "less_equal": np.less_equal,
         "greater": np.greater, "greater_equal": np.greater_equal}
ORDERED = ["less", "less_equal", "greater", "greater_equal", "maximum", "minimum"]
CANONICAL_NAN = {"f2": 0x7E00, "f4": 0x7FC00000, "f8": 0x7FF8000000000000}
BITS = {"f2": np.uint16, "f4": np.uint32, "f8": np.uint64}


def values(kind, seed):
    """(4, 7) values of `kind`: edge values (NaNs, signed zeros, infinities, limits) and small
    random ones, so that equal pairs occur."""
    dt = np.dtype(kind)
    rng = np.random.default_rng(seed)
    if dt.kind == "b":
        return rng.integers(0, 2, (4, 7)).astype(bool)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        edges = [0, 1, 2, info.max, info.max - 1, info.min, info.max // 2 + 1] + ([-1, info.min + 1] if dt.kind == "i" else [])
        raw = rng.integers(0, 3, 28).astype(dt)
        raw[:len(edges)] = rng.permutation(np.array(edges, dtype=dt))
        return raw.reshape(4, 7)
    if dt.kind == "f":
        edges = [0.0, -0.0, 1.0, -1.0, 0.5, math.inf, -math.inf, math.nan, -math.nan, 65504.0,
                 float(np.finfo(dt).tiny), float(np.finfo(dt).smallest_subnormal)]
        raw = rng.integers(-2, 3, 28).astype(dt)
        raw[:len(edges)] = rng.permutation(np.array(edges, dtype=dt))
        return raw.reshape(4, 7)
    part = "f4" if kind == "c8" else "f8"
    out = np.empty((4, 7), dtype=dt)
    out.real, out.imag = values(part, seed), values(part, seed + 7)
    return out


def extremum_reference(maximum, kind):
    """The rule of maximum/minimum in NumPy's own comparisons: the canonical NaN where either
    operand is a NaN; otherwise the strict winner, and on a tie the second operand for f32 and
    f64, the first for every other type."""
    def ref(x, y):
        x, y = np.broadcast_arrays(x, y)
        if kind == "f2":
            out = np.where((y > x) if maximum else (y < x), y, x)
        elif kind in ("f4", "f8"):
            out = np.where((x > y) if maximum else (x < y), x, y)
        else:
            out = np.maximum(x, y) if maximum else np.minimum(x, y)
        out = np.array(out, dtype=x.dtype)
        if kind in CANONICAL_NAN:
            out[np.isnan(x) | np.isnan(y)] = np.array(CANONICAL_NAN[kind], dtype=BITS[kind]).view(kind)
        return out
    return ref


# ---- values against NumPy ----

@pytest.mark.parametrize("kind, name", [(k, n) for n in TESTS for k in KINDS
                                         if k not in ("c8", "c16") or n in ("equal", "not_equal")])
def test_tests_match_numpy(kind, name):
    x, y = values(kind, 1), values(kind, 2)
    y[::2] = x[::2]  # equal pairs, NaNs against themselves among them
    with np.errstate(invalid="ignore"):
        check_binary_against_numpy(getattr(kol, name), TESTS[name], x, y)


@pytest.mark.parametrize("kind", [k for k in KINDS if k not in ("c8", "c16", "?")])
@pytest.mark.parametrize("name", ["maximum", "minimum"])
def test_extrema_match_their_rule(kind, name):
    x, y = values(kind, 3), values(kind, 4)
    y[::2] = x[::2]
    y[1, :2], x[1, :2] = [0.0, -0.0] if kind[0] == "f" else [0, 0], [-0.0, 0.0] if kind[0] == "f" else [0, 0]
    with np.errstate(invalid="ignore"):
        check_binary_against_numpy(getattr(kol, name), extremum_reference(name == "maximum", kind), x, y)
        if kind[0] in "iu":
            # No ties or NaNs to settle: NumPy's own functions agree.
            check_binary_against_numpy(getattr(kol, name), getattr(np, name), x, y)


def _result(name, a, b):
    """The result dtype of `name` over arrays of dtypes `a` and `b`, or None when refused."""
    try:
        return getattr(kol, name)(np.zeros(1, a), np.zeros(1, b)).dtype
    except RuntimeError:
        return None


# The entry each pair of array dtypes takes, by rows of the first operand and columns of the
# second, in the order of KINDS; "-" where the table has no entry (complex operands of the
# ordering tests and extrema). The equality tables take the complex rows too.
PROMOTION = """
      u1   i1   u2   i2   u4   i4   u8   i8   f2   f4   f8   c8   c16  ?
u1    u1   i2   u2   i2   u4   i4   u8   i8   f2   f4   f8   c8   c16  u1
i1    i2   i1   i4   i2   i8   i4   f8   i8   f2   f4   f8   c8   c16  i1
u2    u2   i4   u2   i4   u4   i4   u8   i8   f4   f4   f8   c8   c16  u2
i2    i2   i2   i4   i2   i8   i4   f8   i8   f4   f4   f8   c8   c16  i2
u4    u4   i8   u4   i8   u4   i8   u8   i8   f8   f8   f8   c16  c16  u4
i4    i4   i4   i4   i4   i8   i4   f8   i8   f8   f8   f8   c16  c16  i4
u8    u8   f8   u8   f8   u8   f8   u8   f8   f8   f8   f8   c16  c16  u8
i8    i8   i8   i8   i8   i8   i8   f8   i8   f8   f8   f8   c16  c16  i8
f2    f2   f2   f4   f4   f8   f8   f8   f8   f2   f4   f8   c8   c16  f2
f4    f4   f4   f4   f4   f8   f8   f8   f8   f4   f4   f8   c8   c16  f4
f8    f8   f8   f8   f8   f8   f8   f8   f8   f8   f8   f8   c16  c16  f8
c8    c8   c8   c8   c8   c16  c16  c16  c16  c8   c8   c16  c8   c16  c8
c16   c16  c16  c16  c16  c16  c16  c16  c16  c16  c16  c16  c16  c16  c16
?     u1   i1   u2   i2   u4   i4   u8   i8   f2   f4   f8   c8   c16  u1
"""


def _grid():
    rows = [line.split() for line in PROMOTION.strip().splitlines()]
    cols = rows[0]
    return {(r[0], c): r[i + 1] for r in rows[1:] for i, c in enumerate(cols)}


def test_promotion_grid():
    grid = _grid()
    assert sorted({k for k, _ in grid}) == sorted(KINDS)
    for (a, b), want in grid.items():
        complex_pair = "c" in want
        for name in ("maximum", "minimum"):
            assert _result(name, a, b) == (None if complex_pair else np.dtype(want)), (name, a, b)
        for name in TESTS:
            refused = complex_pair and name not in ("equal", "not_equal")
            assert _result(name, a, b) == (None if refused else np.dtype(bool)), (name, a, b)
        # The tests show their entry type through the casts of their operands.
        casts = repr(kol.equal(np.zeros(1, a), np.zeros(1, b))).count("Cast")
        assert casts == (np.dtype(a) != np.dtype(want)) + (np.dtype(b) != np.dtype(want)), (a, b)
    # Complex<f64>, not Complex<f32>, where the grid says so: 2^24 + 1 is exact in the wide types
    # only (Complex<f32> would round it to 2^24).
    for a, b in (("c8", "f8"), ("c8", "i4"), ("u8", "c8"), ("c8", "c16")):
        wide = np.array([2**24 + 1]).astype(b if b != "c8" else a)
        narrow = np.array([2**24], "c8")
        assert kol.equal(narrow, wide).numpy().tolist() == [False], (a, b)
        assert kol.equal(wide, narrow).numpy().tolist() == [False], (a, b)


@pytest.mark.parametrize("name", list(TESTS) + ["maximum", "minimum"])
def test_every_admitted_pair_matches_numpy_in_the_entry_type(name):
    for (a, b), entry in _grid().items():
        if "c" in entry and name not in ("equal", "not_equal"):
            continue
        x, y = values(a, 5), values(b, 6)
        with np.errstate(invalid="ignore", over="ignore"):
            xe, ye = x.astype(entry), y.astype(entry)
            got = getattr(kol, name)(x, y).numpy()
            if name in TESTS:
                want = TESTS[name](xe, ye)
            else:
                want = extremum_reference(name == "maximum", entry)(xe, ye)
        assert_same_bits(got, want, f"{name} {a} {b}")


@pytest.mark.parametrize("name", list(TESTS) + ["maximum", "minimum"])
def test_halves_on_every_bit_pattern(name):
    # Every f16 pattern against patterns that matter: zeros, subnormals, the extremes of the
    # normals, infinities, NaNs of both signs, and a few ordinary values.
    x = np.arange(1 << 16, dtype=np.uint16).view(np.float16)
    others = np.array([0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0xBC00, 0xC000, 0x7BFF, 0xFBFF,
                       0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0xFFFF], dtype=np.uint16).view(np.float16)
    reference = TESTS.get(name) or extremum_reference(name == "maximum", "f2")
    fn = getattr(kol, name)
    with np.errstate(invalid="ignore"):
        for y in others:
            ys = np.full_like(x, y)
            assert_same_bits(fn(x, ys).numpy(), np.asarray(reference(x, ys)), f"{name} x, {y!r}")
            assert_same_bits(fn(ys, x).numpy(), np.asarray(reference(ys, x)), f"{name} {y!r}, x")


def _bits(a):
    a = np.asarray(a)
    return a.view(BITS[a.dtype.str[1:]]).tolist()


def test_pinned_ties_and_nans():
    for name in ("maximum", "minimum"):
        fn = getattr(kol, name)
        for dt in ("f4", "f8"):
            # The second operand's bits on a tie.
            assert np.signbit(fn(np.array([0.0], dt), np.array([-0.0], dt)).numpy()[0])
            assert not np.signbit(fn(np.array([-0.0], dt), np.array([0.0], dt)).numpy()[0])
        # The first operand's bits for halves.
        assert _bits(fn(np.array([0.0, -0.0], "f2"), np.array([-0.0, 0.0], "f2")).numpy()) == [0x0000, 0x8000]
        for dt, nans in (("f2", [0x7C01, 0xFE00, 0xFFFF]), ("f4", [0x7F800001, 0xFFC00000, 0x7FC00005]),
                         ("f8", [0x7FF0000000000001, 0xFFF8000000000000])):
            nan = np.array(nans, dtype=BITS[dt]).view(dt)
            one = np.ones(len(nans), dt)
            assert _bits(fn(nan, one).numpy()) == [CANONICAL_NAN[dt]] * len(nans)
            assert _bits(fn(one, nan).numpy()) == [CANONICAL_NAN[dt]] * len(nans)
            assert _bits(fn(nan, nan).numpy()) == [CANONICAL_NAN[dt]] * len(nans)


# ---- promotion and refusals ----

@pytest.mark.parametrize("a, b, result", [
    (np.ones(2, "u1"), 1, "i2"),
    (np.ones(2, "f2"), 1.5, "f2"),
    (np.ones(2, "u1"), np.uint8(3), "u1"),
    (np.ones(2, "i2"), np.float16(1), "f4"),
    (np.ones(2, "?"), True, "u1"),
    (True, False, "u1"),
    (1, 2, "i8"),
    (1, 2.5, "f8"),
])
def test_promotion_with_scalars(a, b, result):
    assert kol.maximum(a, b).dtype == np.dtype(result)
    assert kol.minimum(b, a).dtype == np.dtype(result)
    # The tests take the same entry: the operand that changes type is read through a cast.
    casts = repr(kol.less(a, b)).count("Cast")
    assert casts == sum(isinstance(v, np.ndarray) and v.dtype != np.dtype(result) for v in (a, b))


def test_complex_scalars_reach_only_the_equality_tables():
    x = np.array([1.0, 2.0], "f4")
    assert kol.equal(x, 1 + 0j).numpy().tolist() == [True, False]
    assert kol.not_equal(x, 2j).numpy().tolist() == [True, True]
    assert "Cast<Plain>" in repr(kol.equal(x, 1j))  # compared as Complex<f32>


def test_weak_ints_that_do_not_fit_move_on_to_a_wider_entry():
    x = kol.asarray(np.array([-128, 1, 127], dtype=np.int8))
    assert (x > 256).numpy().tolist() == [False, False, False]
    assert (x < 256).numpy().tolist() == [True, True, True]
    assert (x == -129).numpy().tolist() == [False, False, False]
    assert "Cast" in repr(x > 256)  # compared in i16
    assert kol.maximum(x, 300).dtype == np.int16 and kol.maximum(x, 300).numpy().tolist() == [300, 300, 300]
    assert kol.maximum(x, 100).dtype == np.int8
    u = np.array([0, 255], dtype=np.uint8)
    assert kol.less(u, -1).numpy().tolist() == [False, False] and kol.less(u, -1).numpy().dtype == bool
    big = np.array([2**63, 1], dtype=np.uint64)
    assert kol.greater(big, 2**64 - 1).numpy().tolist() == [False, False]
    assert kol.equal(big, 2**63).numpy().tolist() == [True, False]


def test_weak_ints_skip_float_entries_in_which_they_are_not_finite():
    # float16 rounds 65520 and above to infinity; such an int goes on to float32.
    h = np.array([np.inf, 65504, -np.inf], dtype=np.float16)
    assert kol.greater(h, 70000).numpy().tolist() == [True, False, False]
    assert kol.equal(h, 65520).numpy().tolist() == [False, False, False]
    assert kol.less(h, -(2**63)).numpy().tolist() == [False, False, True]
    assert "Cast<Plain>" in repr(kol.less(h, 65520))
    assert repr(kol.less(h, 65519)).endswith("Less<Plain, Scalar>)")  # rounds to 65504: stays f16
    x = np.array([-128, 1, 127], dtype=np.int8)
    for r in (kol.maximum(x, 2**63), kol.maximum(2**63, x)):
        assert r.dtype == np.float32 and r.numpy().tolist() == [2.0**63] * 3


def test_bools():
    a = np.array([False, False, True, True])
    b = np.array([False, True, False, True])
    for name, ref in TESTS.items():
        assert getattr(kol, name)(a, b).numpy().tolist() == ref(a, b).tolist(), name
    assert kol.maximum(a, b).dtype == np.uint8 and kol.maximum(a, b).numpy().tolist() == [0, 1, 1, 1]
    assert kol.minimum(a, b).numpy().tolist() == [0, 0, 0, 1]
    assert kol.maximum(True, False).item() == 1 and kol.maximum(True, False).dtype == np.uint8
    # Bytes other than 0 and 1 in NumPy's bool memory are true.
    odd = np.array([2, 0, 255, 1], dtype=np.uint8).view(bool)
    assert kol.equal(odd, True).numpy().tolist() == [True, False, True, True]
    assert kol.less(odd, True).numpy().tolist() == [False, True, False, False]
    got = kol.maximum(odd, False).numpy()
    assert got.view(np.uint8).tolist() == [1, 0, 1, 1]


@pytest.mark.parametrize("name", ORDERED)
def test_complex_operands_are_refused_by_the_ordering_tables(name):
    c = np.ones(2, "c8")
    with pytest.raises(RuntimeError, match=re.escape(f"Op {name} does not support operands with dtypes "
                                                     "[Complex<f32>, Complex<f32>]")):
        getattr(kol, name)(c, c)
    with pytest.raises(RuntimeError, match=re.escape(f"Op {name} does not support operands with dtypes [f32, Complex]")):
        getattr(kol, name)(np.ones(2, "f4"), 1j)


def test_arguments_shapes_and_scalars():
    assert kol.less(1, 2.5).shape == () and kol.less(1, 2.5).dtype == bool and kol.less(1, 2.5).item() is True
    m = kol.maximum(1, 2)
    assert m.dtype == np.int64 and m.item() == 2
    x, y = np.array([3.0, -1.0, 2.0]), np.array([1.0, 5.0, 2.0])
    assert_same_bits(kol.minimum(b=y, a=x).numpy(), kol.minimum(x, y).numpy())
    assert kol.less(np.arange(3), np.arange(2).reshape(2, 1)).shape == (2, 3)
    with pytest.raises(RuntimeError, match="operands could not be broadcast together"):
        kol.equal(np.ones(3), np.ones(4))
    with pytest.raises(TypeError):
        kol.equal(1)
    with pytest.raises(TypeError):
        kol.equal(1, 2, 3)
    with pytest.raises(OverflowError, match="Integer value is too large to fit in 64 bits"):
        kol.less(np.ones(2), 2**64)
    # When both arguments are bad, the first one's error is raised.
    with pytest.raises(OverflowError):
        kol.greater(2**65, "text")
    with pytest.raises(ValueError):
        kol.greater("text", 2**65)


# ---- the rich comparison of Array ----

OPERATORS = [("==", "equal"), ("!=", "not_equal"), ("<", "less"), ("<=", "less_equal"), (">", "greater"),
             (">=", "greater_equal")]
REFLECTED = {"==": "==", "!=": "!=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}


@pytest.mark.parametrize("op, name", OPERATORS)
def test_operators_on_either_side(op, name):
    x = np.array([1.0, math.nan, -0.0, 3.0, 0.0])
    y = np.array([1.0, math.nan, 0.0, 2.0, 5.0])
    a, b = kol.asarray(x), kol.compact(y)
    apply = {op: eval(f"lambda p, q: p {op} q") for op in REFLECTED}
    want = TESTS[name]
    with np.errstate(invalid="ignore"):
        for left, right, xl, xr in ((a, b, x, y), (a, y, x, y), (x, b, x, y), (a, 3, x, 3), (3, a, 3, x),
                                    (a, np.float32(3), x, np.float32(3)), (np.float64(0), a, np.float64(0), x)):
            got = apply[op](left, right)
            assert_same_bits(np.asarray(got), want(xl, xr), f"{type(left).__name__} {op} {type(right).__name__}")
    # The array is always the first operand: `3 < a` is `greater(a, 3)`, with a as its first child.
    got = apply[op](a, 3)
    assert isinstance(got, kol.Array) and got.dtype == bool
    assert repr(got) == repr(getattr(kol, name)(a, 3))
    assert repr(apply[op](3, a)) == repr(getattr(kol, dict(OPERATORS)[REFLECTED[op]])(a, 3))


def test_operators_return_arrays_and_raise_instead_of_answering():
    a = kol.asarray(np.array([1, 2]))
    assert isinstance(a == a, kol.Array) and (a == a).numpy().tolist() == [True, True]
    assert isinstance(5 == a, kol.Array) and repr(5 == a) == repr(a == 5)
    assert repr(a == 5).endswith("storage=Equal<Plain, Scalar>)")
    assert repr(3 < a).endswith("storage=Greater<Plain, Scalar>)")
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a == None  # noqa: E711
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a != "text"
    with pytest.raises(RuntimeError, match=re.escape("Op less does not support operands with dtypes "
                                                     "[Complex<f64>, int]")):
        kol.asarray(np.ones(2, complex)) < 1


def test_arrays_are_unhashable():
    assert kol.Array.__hash__ is None
    a = kol.asarray(np.zeros(2))
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    assert not hasattr(kol.Array, "equal") and not hasattr(kol.Array, "maximum")


def test_results_are_lazy_with_fresh_caches():
    x = kol.compact(np.arange(12, dtype=np.int16).reshape(3, 4), params={"block_shape": (2, 2)})
    r = kol.greater(x, np.int16(5))
    assert kol._diagnostics(r, "cached_read_contexts") == 0
    assert r.dtype == bool and r.numpy().tolist() == (np.arange(12).reshape(3, 4) > 5).tolist()
    assert kol.maximum(x, x).dtype == np.int16
