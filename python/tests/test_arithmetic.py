"""The arithmetic functions (add ... power), their promotion and special tables, the Array methods
and operators, and the integer division failures."""

import math
import re

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_binary_against_numpy

NUMERIC = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]
NAMES = {"i1": "i8", "i2": "i16", "i4": "i32", "i8": "i64", "u1": "u8", "u2": "u16", "u4": "u32", "u8": "u64",
         "f2": "f16", "f4": "f32", "f8": "f64", "c8": "Complex<f32>", "c16": "Complex<f64>", "?": "bool"}


def operands(kind, seed):
    """Two (4, 7) arrays of `kind`: edge values and random ones, no signalling NaNs."""
    dt = np.dtype(kind)
    rng = np.random.default_rng(seed)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        edges = [0, 1, 2, 3, 7, info.max, info.max - 1, info.min, info.max // 2 + 1]
        if dt.kind == "i":
            edges += [-1, -7, info.min + 1]
        raw = rng.integers(info.min, info.max, 28, dtype=dt, endpoint=True)
        raw[:len(edges)] = rng.permutation(np.array(edges, dtype=dt))
        return raw.reshape(4, 7)
    if dt.kind == "f":
        edges = [0.0, -0.0, 1.0, -1.5, 0.1, 3.0, 1e-3, 65504.0, math.inf, -math.inf, math.nan]
        raw = rng.uniform(-100, 100, 28).astype(dt)
        raw[:len(edges)] = rng.permutation(np.array(edges, dtype=dt))
        return raw.reshape(4, 7)
    part = "f4" if kind == "c8" else "f8"
    out = np.empty((4, 7), dtype=dt)
    out.real, out.imag = operands(part, seed), operands(part, seed + 10)
    return out


def same_or_both_nan(got, want, where=""):
    """Bit equality, except that where NumPy has a NaN any NaN counts (which of two NaN operands
    a sum carries is the hardware's choice)."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape, where
    if want.dtype.kind == "c":
        same_or_both_nan(got.real, want.real, where)
        same_or_both_nan(got.imag, want.imag, where)
        return
    if want.dtype.kind == "f":
        nan = np.isnan(want)
        assert (np.isnan(got) == nan).all(), where
        got, want = np.where(nan, 0, got).astype(want.dtype), np.where(nan, 0, want).astype(want.dtype)
    assert_same_bits(got, want, where)


# ---- values against NumPy ----

@pytest.mark.parametrize("kind", NUMERIC)
@pytest.mark.parametrize("name, reference", [("add", np.add), ("subtract", np.subtract), ("multiply", np.multiply)])
def test_add_subtract_multiply_match_numpy(kind, name, reference):
    if name == "multiply" and kind in ("c8", "c16"):
        pytest.skip("complex products: see test_complex_multiplication_rounds_every_product")
    x, y = operands(kind, 1), operands(kind, 2)
    with np.errstate(all="ignore"):
        check_binary_against_numpy(getattr(kol, name), reference, x, y, compare=same_or_both_nan)


@pytest.mark.parametrize("kind", ["c8", "c16"])
def test_complex_multiplication_rounds_every_product(kind):
    # (ar*br - ai*bi) + (ar*bi + ai*br)i with each product rounded. NumPy's vector loops may fuse a
    # product into the sum (one rounding fewer), so NumPy is the reference only to within rounding;
    # the formula written out with NumPy's real operations is the bitwise one.
    x, y = operands(kind, 1), operands(kind, 2)

    def textbook(a, b):
        out = np.empty(np.broadcast(a, b).shape, dtype=a.dtype)
        out.real = a.real * b.real - a.imag * b.imag
        out.imag = a.real * b.imag + a.imag * b.real
        return out

    with np.errstate(all="ignore"):
        check_binary_against_numpy(kol.multiply, textbook, x, y, compare=same_or_both_nan)
        finite = np.isfinite(x) & np.isfinite(y)
        got = kol.multiply(x[finite], y[finite]).numpy()
        np.testing.assert_allclose(got, x[finite] * y[finite], rtol=1e-5 if kind == "c8" else 1e-13)
    assert kol.multiply(np.array([1 + 2j], dtype=kind), np.array([3 + 4j], dtype=kind)).numpy()[0] == -5 + 10j


@pytest.mark.parametrize("kind", ["f2", "f4", "f8"])
def test_float_division_matches_numpy(kind):
    x, y = operands(kind, 3), operands(kind, 4)
    with np.errstate(all="ignore"):
        check_binary_against_numpy(kol.divide, np.divide, x, y, compare=same_or_both_nan)
        got = kol.divide(np.array([1.0, -1.0, 0.0], dtype=kind), np.zeros(3, dtype=kind)).numpy()
    assert got[0] == math.inf and got[1] == -math.inf and math.isnan(got[2])


@pytest.mark.parametrize("kind", ["c8", "c16"])
def test_complex_division_is_the_unscaled_textbook_formula(kind):
    # NumPy scales complex quotients (Smith's method); the rule here is the plain formula,
    # computed term by term in the component precision.
    x, y = operands(kind, 5), operands(kind, 6)

    def textbook(a, b):
        ar, ai, br, bi = a.real, a.imag, b.real, b.imag
        d = br * br + bi * bi
        out = np.empty(np.broadcast(a, b).shape, dtype=a.dtype)
        out.real = (ar * br + ai * bi) / d
        out.imag = (ai * br - ar * bi) / d
        return out

    with np.errstate(all="ignore"):
        check_binary_against_numpy(kol.divide, textbook, x, y, compare=same_or_both_nan)
    if kind == "c16":
        # No scaling: the squared modulus overflows or underflows.
        assert kol.divide(np.array([1 + 1j]), np.array([1e200 + 1e200j])).numpy()[0] == 0
        assert kol.divide(np.array([1 + 1j]), np.array([1e-200 + 0j])).numpy()[0] == complex(math.inf, math.inf)


@pytest.mark.parametrize("kind", ["u1", "u2", "u4", "u8"])
def test_unsigned_floor_division_matches_numpy(kind):
    x, y = operands(kind, 7), operands(kind, 8)
    y[y == 0] = 3
    check_binary_against_numpy(kol.floor_divide, np.floor_divide, x, y)


@pytest.mark.parametrize("kind", ["i1", "i2", "i4", "i8"])
def test_signed_floor_division_truncates_toward_zero(kind):
    x, y = operands(kind, 9), operands(kind, 10)
    y[y == 0] = -3
    info = np.iinfo(kind)
    y[(x == info.min) & (y == -1)] = 2

    def truncating(a, b):
        q = np.floor_divide(a, b)
        return np.where((np.remainder(a, b) != 0) & ((a < 0) != (b < 0)), q + 1, q).astype(a.dtype)

    check_binary_against_numpy(kol.floor_divide, truncating, x, y)
    assert kol.floor_divide(np.array([-7, 7, -7], dtype=kind), np.array([2, -2, -2], dtype=kind)).numpy().tolist() \
        == [-3, -3, 3]


@pytest.mark.parametrize("base, exponent", [("u1", "u1"), ("i1", "u1"), ("u2", "u2"), ("i2", "u2"), ("u4", "u4"),
                                            ("i4", "u4"), ("u8", "u4"), ("i8", "u4")])
def test_integer_powers_wrap_like_numpy(base, exponent):
    rng = np.random.default_rng(11)
    info = np.iinfo(base)
    x = rng.integers(max(info.min, -50), min(info.max, 50), (3, 9), dtype=base, endpoint=True)
    x.flat[:4] = [0, 1, info.max, info.min]
    e = rng.integers(0, 70, (3, 9)).astype(exponent)
    e.flat[:3] = [0, 0, 1]
    got = kol.power(x, e)
    assert got.dtype == np.dtype(base)
    # NumPy computes in the base's type by repeated squaring too, wrapping.
    assert_same_bits(got.numpy(), np.power(x, e.astype(base)))


def test_float_powers():
    rng = np.random.default_rng(12)
    x = rng.uniform(0, 10, 50)
    y = rng.uniform(-5, 5, 50)
    # The C library's pow, as Python's math.pow calls it (NumPy's vector pow may differ in the
    # last bit).
    assert_same_bits(kol.power(x, y).numpy(), np.array([math.pow(a, b) for a, b in zip(x, y)]))
    np.testing.assert_allclose(kol.power(x, y).numpy(), np.power(x, y), rtol=1e-15)
    got32 = kol.power(x.astype("f4"), y.astype("f4")).numpy()
    np.testing.assert_allclose(got32, np.power(x.astype("f4"), y.astype("f4")), rtol=1e-6)
    # An i32 exponent keeps the base's precision (NumPy would go to f64).
    e = np.arange(-6, 7, dtype=np.int32)
    got = kol.power(np.full(13, 1.5, dtype="f4"), e)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got.numpy(), 1.5 ** e.astype("f8"), rtol=1e-6)
    specials = kol.power(np.array([math.nan, 0.0, -0.0, 2.0, 10.0], dtype="f4"),
                         np.array([0, -1, -1, -1, -39], dtype=np.int32)).numpy()
    assert specials[0] == 1 and specials[1] == math.inf and specials[2] == -math.inf and specials[3] == 0.5
    assert specials[4] == 0.0


# ---- promotion ----

def arr(kind, n=3):
    return np.ones(n, dtype=kind)


@pytest.mark.parametrize("fn, a, b, result", [
    (kol.add, arr("u1"), arr("u1"), "u1"),
    (kol.add, arr("u1"), arr("i1"), "i2"),
    (kol.add, arr("u1"), 1, "i2"),
    (kol.add, arr("?"), arr("?"), "u1"),
    (kol.add, arr("u1"), arr("i4"), "i4"),
    (kol.add, arr("i4"), arr("f4"), "f8"),
    (kol.add, arr("u8"), arr("i8"), "f8"),
    (kol.add, arr("f2"), 1.5, "f2"),
    (kol.add, arr("f4"), 1j, "c8"),
    (kol.subtract, arr("u1"), arr("i1"), "i2"),
    (kol.multiply, arr("f2"), 1.5, "f2"),
    (kol.divide, arr("u1"), arr("u1"), "f2"),
    (kol.divide, arr("i2"), arr("i2"), "f4"),
    (kol.divide, arr("i4"), arr("i4"), "f8"),
    (kol.divide, arr("u1"), 2, "f2"),
    (kol.floor_divide, arr("?"), arr("?"), "u1"),
    (kol.floor_divide, arr("u1"), arr("i4"), "i4"),
    (kol.power, arr("u1"), arr("u1"), "u1"),
    (kol.power, arr("i4"), arr("u4"), "i4"),
    (kol.power, arr("u8"), arr("u1"), "u8"),
    (kol.power, arr("i1"), arr("i1"), "f4"),
    (kol.power, arr("i4"), arr("i4"), "f8"),
    (kol.power, arr("u1"), arr("u8"), "f8"),
    (kol.power, arr("f2"), arr("f2"), "f4"),
    (kol.power, arr("u1"), True, "u1"),
])
def test_promotion(fn, a, b, result):
    assert fn(a, b).dtype == np.dtype(result)


@pytest.mark.parametrize("fn, a, b, text", [
    (kol.floor_divide, arr("f4"), arr("f4"), "Op floor_divide does not support operands with dtypes [f32, f32]"),
    (kol.power, arr("c8"), 3, "Op power does not support operands with dtypes [Complex<f32>, int]"),
    (kol.power, arr("c8"), 2, "Op power does not support operands with dtypes [Complex<f32>, int]"),
    (kol.power, arr("f8"), 2 + 0j, "Op power does not support operands with dtypes [f64, Complex]"),
    (kol.divide, arr("?"), arr("c16"), None),
])
def test_refusals_name_the_table(fn, a, b, text):
    if text is None:
        assert fn(a, b).dtype == np.complex128
        return
    with pytest.raises(RuntimeError, match=re.escape(text)):
        fn(a, b)


# Two NaNs of different sign and payload per float width (the first a signalling one for f32).
TWO_NANS = {"f2": (0x7E01, 0xFE02, 0x7E01), "f4": (0x7F800005, 0xFFC00002, 0x7FC00005),
            "f8": (0x7FF8000000000001, 0xFFF8000000000002, 0x7FF8000000000001)}


def read_paths(r, n):
    """Every way to read a 1-d result: whole, into a strided and an offset buffer, by regions that
    start at every residue of a block and group, and from compressed operands."""
    yield "numpy()", r.numpy()
    big = np.zeros(2 * n + 1, r.dtype)
    r.numpy(out=big[1::2])
    yield "out=big[1::2]", big[1::2]
    off = np.zeros(n + 1, r.dtype)
    r.numpy(out=off[1:])
    yield "out=off[1:]", off[1:]
    for start in range(0, 17):
        yield f"[{start}:]", np.concatenate([r[:start], r[start:]])


@pytest.mark.parametrize("kind", ["f2", "f4", "f8", "c8", "c16"])
@pytest.mark.parametrize("fn", [kol.add, kol.multiply, kol.divide])
def test_two_nans_give_the_first_operands_on_every_read_path(kind, fn):
    part = {"c8": "f4", "c16": "f8"}.get(kind, kind)
    bits = np.dtype(f"u{np.dtype(part).itemsize}")
    pa, pb, want = TWO_NANS[part]
    n = 259
    width = 2 if kind[0] == "c" else 1
    a = np.full(n * width, pa, bits).view(part).view(kind)
    b = np.full(n * width, pb, bits).view(part).view(kind)
    expected = np.full(n * width, want, bits).view(part).view(kind)
    spread = np.zeros(2 * n, kind)
    spread[::2] = a
    params = {"block_shape": (37,)}
    for x, y in ((a, b), (spread[::2], b), (kol.compact(a, params=params), kol.compact(b, params=params)),
                 (a, b[0]), (a[0], b)):
        r = fn(x, y)
        for where, got in read_paths(r, n):
            assert_same_bits(got, expected, where)


@pytest.mark.parametrize("fn", [kol.add, kol.subtract, kol.multiply, kol.divide])
def test_python_ints_skip_float_entries_in_which_they_are_not_finite(fn):
    x = np.array([-128, 1, 127], dtype=np.int8)
    ref = {kol.add: np.add, kol.subtract: np.subtract, kol.multiply: np.multiply, kol.divide: np.divide}[fn]
    for big in (2**63, 2**64 - 1):  # beyond every integer entry the i8 array reaches
        for r, want in ((fn(x, big), ref(x.astype("f4"), np.float32(big))),
                        (fn(big, x), ref(np.float32(big), x.astype("f4")))):
            assert r.dtype == np.float32
            assert_same_bits(r.numpy(), want)
    h = np.array([1.0, -2.0], dtype=np.float16)
    assert fn(h, 65519).dtype == np.float16  # rounds to 65504
    assert fn(h, 65520).dtype == np.float32 and fn(h, -65520).dtype == np.float32


def test_python_scalars_alone_count_as_64_bit():
    assert kol.add(1, 2).dtype == np.int64 and kol.add(1, 2).item() == 3
    assert kol.add(True, True).dtype == np.uint8 and kol.add(True, True).item() == 2
    assert kol.divide(1, 2).item() == 0.5
    assert kol.floor_divide(-7, 2).item() == -3
    p = kol.power(3, 2)
    assert p.dtype == np.float64 and p.item() == 9.0 and "Square" in repr(p)
    assert kol.add(np.arange(3, dtype=np.uint8), 1).shape == (3,)


def test_broadcasting():
    assert kol.add(np.ones((3, 1)), np.ones((1, 4))).shape == (3, 4)
    with pytest.raises(RuntimeError, match="operands could not be broadcast together"):
        kol.add(np.ones((2, 3)), np.ones((3, 2)))
    x = np.arange(6.0).reshape(2, 3)
    assert_same_bits(kol.multiply(x, np.array([1.0, 10.0, 100.0])).numpy(), x * [1.0, 10.0, 100.0])
    assert_same_bits(kol.subtract(2.5, x).numpy(), 2.5 - x)


# ---- power's special tables ----

@pytest.mark.parametrize("exponent, node, dtype", [
    (2, "Square", "f4"), (2.0, "Square", "f4"), (np.float16(2.0), "Square", "f4"), (np.int8(2), "Square", "f4"),
    (np.array(2, dtype=np.int64), "Square", "f8"),
    (np.array([2]), "Pow", "f8"), (3, "Pow", "f4"), (-2, "Pow", "f4"), (2.5, "Pow", "f4"),
    (0.5, "Sqrt", "f4"), (np.float32(0.5), "Sqrt", "f4"), (np.float64(0.5), "Sqrt", "f8"),
    (kol.asarray(np.array(2.0, dtype=np.float32)), "Pow", "f4"),
])
def test_power_inspects_the_exponent(exponent, node, dtype):
    x = np.array([1.5, 4.0, -2.0], dtype=np.float32)
    p = kol.power(x, exponent)
    assert p.dtype == np.dtype(dtype)
    tree = repr(p).split("storage=")[1]
    assert tree.startswith(node + "<"), repr(p)
    assert ("Pow" in tree) == (node == "Pow")
    with np.errstate(invalid="ignore"):
        want = np.power(x.astype(dtype), np.asarray(exponent.numpy() if isinstance(exponent, kol.Array) else exponent,
                                                     dtype=dtype))
    np.testing.assert_allclose(p.numpy(), want, rtol=1e-6)


def test_power_special_tables_keep_the_promotion():
    u8 = np.array([3, 16], dtype=np.uint8)
    assert kol.power(u8, 2).dtype == np.float32 and repr(kol.power(u8, 2)).endswith("storage=Square<Cast<Plain>>)")
    assert kol.power(u8, np.uint8(2)).numpy().tolist() == [9, 0]
    assert kol.power(np.arange(3, dtype=np.int32), 0.5).dtype == np.float64
    assert kol.power(np.ones(2, dtype=np.float16), 0.5).dtype == np.float32
    assert "Pow" in repr(kol.power(u8, True))
    # Only the exponent is looked at.
    assert "Pow" in repr(kol.power(2, np.ones(2, dtype=np.float32)))
    f64 = np.array([1.5, -3.0])
    assert "Pow" not in repr(kol.power(f64, 2)) and "Square" in repr(kol.power(f64, 2))


# ---- integer division failures ----

def test_division_by_zero_is_an_internal_failure_and_leaves_arrays_usable(capfd):
    x = kol.compact(np.arange(100, dtype=np.int32).reshape(10, 10), params={"block_shape": (4, 4)})
    zeros = np.zeros((10, 10), dtype=np.int32)
    q = kol.floor_divide(x, zeros)  # building never fails
    for read in (lambda: q.numpy(), lambda: q[2:3, 5:7], lambda: (q + 1).numpy(), lambda: kol.compact(q)):
        try:
            read()
        except Exception:  # noqa: BLE001 - must not be caught as an Exception
            pytest.fail("an integer division failure is not an Exception")
        except kol.InternalFailure as e:
            assert str(e) == "attempt to divide by zero"
        else:
            pytest.fail("the read succeeded")
    assert "kol: internal failure: attempt to divide by zero" in capfd.readouterr().err
    assert kol._diagnostics(q, "cached_read_contexts") == 1
    assert_same_bits(x.numpy(), np.arange(100, dtype=np.int32).reshape(10, 10))
    # A region without a zero divisor reads fine.
    d = np.ones((10, 10), dtype=np.int32)
    d[7, 7] = 0
    q2 = kol.floor_divide(x, d)
    assert_same_bits(q2[0:7], np.arange(70, dtype=np.int32).reshape(7, 10))
    with pytest.raises(BaseException, match="attempt to divide by zero"):
        q2.numpy()
    assert_same_bits(q2[8:10], np.arange(80, 100, dtype=np.int32).reshape(2, 10))
    with pytest.raises(BaseException, match="attempt to divide with overflow"):
        (kol.asarray(np.array([-128, 5], dtype=np.int8)) // np.int8(-1)).numpy()
    with pytest.raises(BaseException, match="attempt to divide by zero"):
        (kol.asarray(np.array([1, 2], dtype=np.int64)) // 0).numpy()


# ---- methods and operators ----

def test_methods_and_operators_call_their_functions():
    x = np.array([5, 7])
    a = kol.asarray(x)
    assert (a - 1).numpy().tolist() == [4, 6] and (1 - a).numpy().tolist() == [-4, -6]
    assert (a + a).numpy().tolist() == [10, 14] and (2 * a).numpy().tolist() == [10, 14]
    assert (a / 2).numpy().tolist() == [2.5, 3.5] and (35 / a).numpy().tolist() == [7.0, 5.0]
    assert (a // 2).numpy().tolist() == [2, 3] and (-15 // a).numpy().tolist() == [-3, -2]
    assert (a ** np.uint8(2)).numpy().tolist() == [25, 49] and (2 ** a).numpy().tolist() == [32.0, 128.0]
    assert pow(2, a).numpy().tolist() == [32.0, 128.0]
    assert a.add(1).numpy().tolist() == [6, 8] and a.subtract(other=1).numpy().tolist() == [4, 6]
    assert a.multiply(2).numpy().tolist() == [10, 14] and a.divide(2).numpy().tolist() == [2.5, 3.5]
    assert a.pow(exponent=np.uint8(2)).numpy().tolist() == [25, 49]
    for modulo_call in (lambda: pow(a, 2, 5), lambda: pow(2, a, 5)):
        with pytest.raises(NotImplementedError, match="modulo argument to pow\\(\\) is not supported"):
            modulo_call()
    # The operand error of `add`, not the interpreter's TypeError for unsupported operands.
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a + "text"
    b = a
    b += 1
    assert b is not a and a.numpy().tolist() == [5, 7] and b.numpy().tolist() == [6, 8]


def test_operators_without_an_array_return_not_implemented():
    from kol import Array
    a = kol.asarray(np.ones(2))
    assert Array.__add__(a, 1).numpy().tolist() == [2.0, 2.0]
    assert Array.__radd__(a, 1).numpy().tolist() == [2.0, 2.0]
    with pytest.raises(TypeError):
        Array.__add__(1, 2)


def test_unary_chains_fuse_under_a_cast():
    # `u8 + f32` casts the u8 operand lazily; the sum reads it through the cast in one pass.
    u8 = np.arange(200, dtype=np.uint8)
    f = np.linspace(0, 1, 200, dtype=np.float32)
    s = kol.add(u8, f)
    assert s.dtype == np.float32
    assert repr(s).endswith("storage=Add<Cast<Plain>, Plain>)")
    assert_same_bits(s.numpy(), u8.astype(np.float32) + f)


def test_bool_operands_read_any_nonzero_byte_as_true():
    raw = np.array([0, 1, 2, 255], dtype=np.uint8).view(np.bool_)
    assert kol.add(raw, raw).numpy().tolist() == [0, 2, 2, 2]
    assert kol.multiply(raw, np.array([3, 3, 3, 3], dtype=np.uint8)).numpy().tolist() == [0, 3, 3, 3]
    assert kol.where(raw, 1.0, 0.0).numpy().tolist() == [0.0, 1.0, 1.0, 1.0]
