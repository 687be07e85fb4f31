"""The unary functions (absolute ... round, log) and their Array methods and operators."""

import inspect
import math
import re

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_against_numpy

KINDS = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16", "?"]
NAMES = dict(zip(KINDS, ["i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f16", "f32", "f64",
                         "Complex<f32>", "Complex<f64>", "bool"]))
FLOAT_MATH = ["sqrt", "exp", "sin", "cos", "tan", "asin", "acos", "atan"]
ROUNDING = ["floor", "ceil", "round"]
ALL = ["absolute", "negative", "sign", "square"] + FLOAT_MATH + ROUNDING + ["log"]


def values(kind):
    """Edge and ordinary values of `kind` (no signalling NaNs: NumPy keeps them, f16 math quiets)."""
    dt = np.dtype(kind)
    if dt.kind == "b":
        return np.array([False, True, True, False, True], dtype=dt)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        vals = [0, 1, 2, 15, 16, 100, 255, 256, info.max, info.max - 1, info.max // 2 + 1]
        if dt.kind == "i":
            vals += [-1, -15, -100, info.min, info.min + 1]
        return np.array([v for v in vals if info.min <= v <= info.max], dtype=dt).reshape(-1, 1).repeat(3, 1)
    if dt.kind == "f":
        finfo = np.finfo(dt)
        vals = [0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, 2.5, -2.5, 0.3, -0.3, 0.99, 2.0, 10.0, -7.25, 100.0, 1e4,
                float(finfo.max), float(finfo.tiny), float(finfo.smallest_subnormal), -float(finfo.smallest_subnormal),
                math.inf, -math.inf, math.nan, -math.nan]
        rng = np.random.default_rng(1)
        return np.concatenate([np.array(vals, dtype=dt), rng.uniform(-20, 20, 70).astype(dt)]).reshape(5, 19)
    parts = values("f4" if kind == "c8" else "f8").ravel()
    out = np.empty(parts.size, dtype=dt)
    out.real, out.imag = parts, np.roll(parts, 7)
    return out.reshape(5, 19)


def close(rtol):
    """Within `rtol` (NaN where NumPy has NaN, equal infinities and zeros of either sign)."""
    def compare(got, want, where=""):
        assert got.dtype == want.dtype and got.shape == want.shape, where
        g, w = got.astype(np.float64), want.astype(np.float64)
        np.testing.assert_allclose(g, w, rtol=rtol, atol=0, equal_nan=True, err_msg=where)
    return compare


def float_rtol(dtype):
    return {"f2": 1e-3, "f4": 3e-7, "f8": 1e-15}[np.dtype(dtype).str[1:]]


# ---- against NumPy ----

@pytest.mark.parametrize("kind", ["i1", "i2", "i4", "i8", "f2", "f4", "f8", "c8", "c16"])
def test_absolute_and_negative_match_numpy(kind):
    x = values(kind)
    # The modulus is the C library's hypot; NumPy's own complex abs may differ in the last bit.
    modulus = (lambda v: np.hypot(v.real, v.imag)) if kind in ("c8", "c16") else np.abs
    check_against_numpy(kol.absolute, modulus, x)
    check_against_numpy(kol.negative, np.negative, x)
    check_against_numpy(lambda a: abs(a), modulus, x)
    check_against_numpy(lambda a: -a, np.negative, x)


@pytest.mark.parametrize("kind", ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"])
def test_square_matches_numpy(kind):
    x = values(kind)
    reference = np.square
    if kind in ("c8", "c16"):
        # Not NumPy's complex square (which factors the real part): the products rounded one by one.
        def reference(v):
            out = np.empty_like(v)
            t = v.real * v.imag
            out.real, out.imag = v.real * v.real - v.imag * v.imag, t + t
            return out
    with np.errstate(all="ignore"):
        check_against_numpy(kol.square, reference, x)


@pytest.mark.parametrize("kind", ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8"])
def test_sign_of_integers_matches_numpy(kind):
    check_against_numpy(kol.sign, np.sign, values(kind))


@pytest.mark.parametrize("kind", ["f2", "f4", "f8"])
def test_sign_of_floats_keeps_the_sign_of_zero(kind):
    # NumPy gives 0 for zeros; here the sign bit decides, and every NaN is the positive quiet NaN.
    x = values(kind)
    def want(v):
        with np.errstate(invalid="ignore"):
            s = np.copysign(np.ones_like(v), v)
        return np.where(np.isnan(v), np.array(np.nan, dtype=v.dtype), s)
    check_against_numpy(kol.sign, want, x)
    got = kol.sign(np.array([0.0, -0.0, -np.nan], dtype=kind)).numpy()
    assert_same_bits(got, np.array([1.0, -1.0, np.nan], dtype=kind))


@pytest.mark.parametrize("kind", ["f2", "f4", "f8"])
@pytest.mark.parametrize("name", ["sqrt", "floor", "ceil"])
def test_exact_float_functions_match_numpy_bitwise(kind, name):
    with np.errstate(invalid="ignore"):
        check_against_numpy(getattr(kol, name), getattr(np, name), values(kind))


@pytest.mark.parametrize("kind", ["f2", "f4", "f8"])
@pytest.mark.parametrize("name", ["exp", "sin", "cos", "tan", "asin", "acos", "atan", "log"])
def test_transcendental_functions_match_numpy_closely(kind, name):
    # Both sides call a correctly rounded-or-nearly libm of their own; NumPy's SIMD loops may differ
    # from the C library in the last bit.
    reference = {"asin": np.arcsin, "acos": np.arccos, "atan": np.arctan}.get(name, getattr(np, name, None))
    with np.errstate(all="ignore"):
        check_against_numpy(getattr(kol, name), reference, values(kind), compare=close(float_rtol(kind)))


def away_from_zero(x):
    r = np.trunc(x)
    with np.errstate(invalid="ignore"):
        bump = np.abs(x - r) >= 0.5
    return np.where(bump, r + np.sign(x), r).astype(x.dtype)


@pytest.mark.parametrize("kind", ["f2", "f4", "f8"])
def test_round_sends_ties_away_from_zero(kind):
    check_against_numpy(kol.round, away_from_zero, values(kind))
    x = np.array([0.5, -0.5, 1.5, 2.5, -2.5, -0.3, 1.4, 1.6], dtype=kind)
    assert_same_bits(kol.round(x).numpy(), np.array([1, -1, 2, 3, -3, -0.0, 1, 2], dtype=kind))
    assert not np.array_equal(np.round(x), kol.round(x).numpy())  # NumPy rounds half to even
    assert kol.round(np.float32(0.4999999701976776)).item() == 0.0
    assert kol.round(0.49999999999999994).item() == 0.0


@pytest.mark.parametrize("kind", ["f4", "f8"])
@pytest.mark.parametrize("base", [2, 10, 0.5, math.e])
def test_log_with_a_base_matches_numpy(kind, base):
    factor = 1.0 / math.log(base)
    with np.errstate(all="ignore"):
        check_against_numpy(lambda a: kol.log(a, base=base), lambda v: np.log(v) * v.dtype.type(factor), values(kind),
                            compare=close(float_rtol(kind)))


@pytest.mark.parametrize("kind, canonical", [("f2", 0x7E00), ("f4", 0x7FC00000), ("f8", 0x7FF8000000000000)])
def test_a_nan_base_keeps_the_logarithms_nan_on_every_read_path(kind, canonical):
    # 1 / ln(-2) is a negative NaN; the NaN of each logarithm wins over it wherever it sits.
    n = 131
    x = np.full(n, np.nan, kind)
    x[::5] = 2.0  # here the factor's NaN is the result
    r = kol.log(x, base=-2.0)
    bits = np.dtype(f"u{np.dtype(kind).itemsize}")
    want = np.full(n, canonical, bits).view(kind)
    want[::5] = np.asarray(r.numpy()[0])  # the factor's NaN
    assert np.isnan(want[0])
    big = np.zeros(2 * n, kind)
    r.numpy(out=big[1::2])
    off = np.zeros(n + 1, kind)
    r.numpy(out=off[1:])
    for where, got in [("numpy()", r.numpy()), ("out=big[1::2]", big[1::2]), ("out=off[1:]", off[1:]),
                       ("strided input", kol.log(np.repeat(x, 2)[::2], base=-2.0).numpy())]:
        assert_same_bits(got, want, where)
    for start in range(0, 66):
        assert_same_bits(r[start:start + 5], want[start:start + 5], f"[{start}:]")


def test_log_with_a_base_special_values_and_rounding():
    x = np.array([0.0, 0.5, 1.0, 2.0])
    inf, nan = math.inf, math.nan
    cases = {2: [-inf, -1, 0, 1], 0.5: [inf, 1, -0.0, -1], 1: [-inf, -inf, nan, inf], 0: [nan, 0, -0.0, -0.0],
             inf: [nan, -0.0, 0, 0], -2: [nan, nan, nan, nan]}
    for base, want in cases.items():
        got = kol.log(x, base).numpy()
        np.testing.assert_array_equal(got, want)
        real = ~np.isnan(want)
        np.testing.assert_array_equal(np.signbit(got[real]), np.signbit(np.array(want)[real]))
    assert kol.log(np.float64(8.0), base=2).item() == 2.9999999999999996
    assert kol.log(np.float64(100.0), base=10).item() == 1.9999999999999998
    assert kol.log(np.float32(8.0), base=2).item() == 3.0
    assert kol.log(np.float16(8.0), base=2).numpy().view(np.uint16) == 0x4200
    assert kol.log(8.0, base=2).numpy().shape == ()
    np.testing.assert_array_equal(kol.log(x, base=2).numpy(), kol.log(x, base=2.0).numpy())
    np.testing.assert_array_equal(kol.log(x).numpy(), kol.log(x, None).numpy())


def test_half_precision_rounds_through_single_precision():
    # Every half, for the correctly rounded operations: widen, compute in f32, round once.
    h = np.arange(0x10000, dtype=np.uint32).astype(np.uint16).view(np.float16)
    h = h[~np.isnan(h)]
    f = h.astype(np.float32)
    with np.errstate(all="ignore"):
        for name in ["sqrt", "floor", "ceil", "square", "absolute", "negative"]:
            want = getattr(np, name)(f).astype(np.float16)
            assert_same_bits(getattr(kol, name)(h).numpy(), want, name)
        assert_same_bits(kol.round(h).numpy(), away_from_zero(f).astype(np.float16), "round")


# ---- dtypes and refusals ----

# Result dtype per operand dtype, by column: float math (sqrt ... atan, log), rounding, negative,
# absolute, square, sign; "-" is refused.
RESULT_GRID = """
i1   f2 - i1  i1  i1  i1
i2   f4 - i2  i2  i2  i2
i4   f8 - i4  i4  i4  i4
i8   f8 - i8  i8  i8  i8
u1   f2 - i2  -   u1  u1
u2   f4 - i4  -   u2  u2
u4   f8 - i8  -   u4  u4
u8   f8 - f8  -   u8  u8
f2   f2 f2 f2 f2  f2  f2
f4   f4 f4 f4 f4  f4  f4
f8   f8 f8 f8 f8  f8  f8
c8   -  - c8  f4  c8  -
c16  -  - c16 f8  c16 -
?    f2 - i1  -   -   -
"""
COLUMNS = [FLOAT_MATH + ["log"], ROUNDING, ["negative"], ["absolute"], ["square"], ["sign"]]


@pytest.mark.parametrize("row", RESULT_GRID.strip().splitlines())
def test_result_dtypes_and_refusals(row):
    kind, *cells = row.split()
    a = kol.asarray(np.zeros((2, 3), dtype=kind))
    for names, cell in zip(COLUMNS, cells):
        for name in names:
            if cell == "-":
                text = f"Op {name} does not support operands with dtypes [{NAMES[kind]}]"
                with pytest.raises(RuntimeError, match=re.escape(text)):
                    getattr(kol, name)(a)
            else:
                r = getattr(kol, name)(a)
                assert r.dtype == np.dtype(cell) and r.shape == (2, 3), (name, kind)


@pytest.mark.parametrize("scalar, cells", [
    (True, "f2 - i1 - - -"),
    (3, "f8 - i8 i8 i8 i8"),
    (2 ** 63, "f8 - f8 - u8 u8"),
    (1.5, "f8 f8 f8 f8 f8 f8"),
    (1j, "- - c16 f8 c16 -"),
])
def test_python_scalars_count_as_64_bit(scalar, cells):
    names = {True: "bool", 3: "int", 2 ** 63: "uint", 1.5: "float", 1j: "Complex"}
    for fns, cell in zip(COLUMNS, cells.split()):
        for name in fns:
            if cell == "-":
                text = f"Op {name} does not support operands with dtypes [{names[scalar]}]"
                with pytest.raises(RuntimeError, match=re.escape(text)):
                    getattr(kol, name)(scalar)
            else:
                r = getattr(kol, name)(scalar)
                assert r.dtype == np.dtype(cell) and r.shape == (), (name, scalar)


def test_scalar_results():
    assert kol.sqrt(4).item() == 2.0
    assert kol.negative(True).item() == -1 and kol.negative(True).dtype == np.int8
    assert kol.negative(2 ** 63).item() == -(2.0 ** 63)
    np.testing.assert_array_equal(kol.negative(np.array([1, 2, 3], dtype=np.uint8)).numpy(), [-1, -2, -3])
    np.testing.assert_array_equal(kol.negative(np.array([False, True])).numpy(), np.array([0, -1], dtype=np.int8))
    np.testing.assert_array_equal(kol.sqrt(np.arange(4, dtype=np.uint8)).numpy(),
                                  np.sqrt(np.arange(4, dtype=np.float16)))


@pytest.mark.parametrize("name", ALL)
def test_struct_and_subarray_dtypes_are_refused(name):
    for dt in [np.dtype([("a", "<i4"), ("b", "<f8")]), np.dtype([("p", "<f4", (2,))])]:
        a = kol.asarray(np.zeros(3, dtype=dt))
        with pytest.raises(RuntimeError, match=re.escape(f"Op {name} does not support operands with dtypes [")):
            getattr(kol, name)(a)


def test_operand_errors_pass_through():
    with pytest.raises(OverflowError, match="Integer value is too large to fit in 64 bits"):
        kol.sqrt(2 ** 64)
    with pytest.raises(ValueError, match="Negative strides are not supported"):
        kol.exp(np.arange(4.0)[::-1])


def test_log_base_conversion_errors_name_the_parameter_first():
    for call, error in [(lambda: kol.log(np.ones(2), "2"), TypeError),
                        (lambda: kol.log(np.ones(2, dtype=np.complex128), base=[2]), TypeError),  # before the operand
                        (lambda: kol.log(np.ones(2), 2 ** 2000), OverflowError)]:
        with pytest.raises(error) as info:
            call()
        assert info.value.__notes__ == ["while processing 'base'"]
    with pytest.raises(RuntimeError, match=re.escape("Op log does not support operands with dtypes [Complex<f64>]")):
        kol.log(np.ones(2, dtype=np.complex128), 2)


# ---- the Python surface ----

@pytest.mark.parametrize("name", ALL)
def test_signatures_and_docstrings(name):
    f = getattr(kol, name)
    assert str(inspect.signature(f)) == ("(array, base=None)" if name == "log" else "(array)")
    assert f.__doc__.splitlines()[0]
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(np.ones(1), 2, 3)
    with pytest.raises(TypeError):
        f(x=np.ones(1))
    np.testing.assert_array_equal(f(array=np.ones(1, dtype=np.float32)).numpy(), f(np.ones(1, dtype=np.float32)).numpy())


def test_negative_docstring_says_true_gives_minus_one():
    assert "True gives -1" in kol.negative.__doc__
    assert "round(0.5) = 1.0" in kol.round.__doc__


METHODS = {"negative": "negative", "abs": "absolute", "exp": "exp", "sqrt": "sqrt", "square": "square",
           "ceil": "ceil", "floor": "floor", "round": "round", "sin": "sin", "cos": "cos", "tan": "tan",
           "asin": "asin", "acos": "acos", "atan": "atan", "sign": "sign"}


@pytest.mark.parametrize("method, function", METHODS.items())
def test_methods_and_operators_build_the_functions_nodes(method, function):
    x = values("f4")
    a = kol.compact(x)
    got = getattr(a, method)()
    assert repr(got) == repr(getattr(kol, function)(a))
    assert_same_bits(got.numpy(), getattr(kol, function)(x).numpy())
    assert got is not getattr(a, method)()


def test_operators_and_log_method():
    a = kol.asarray(np.array([-2.0, 8.0]))
    assert repr(-a) == repr(kol.negative(a)) and "Neg" in repr(-a)
    assert repr(abs(a)) == repr(kol.absolute(a)) and "Abs" in repr(abs(a))
    assert "Ln<" in repr(a.log()) and "Map<Op1<Ln<" in repr(a.log(base=2)) and "Map" in repr(kol.log(a, 2))
    np.testing.assert_array_equal(a.log(2).numpy(), kol.log(a, base=2).numpy())
    assert str(inspect.signature(a.log)) == "(base=None)"
    assert a.log.__doc__.endswith("See [`kol.log()`][kol.log].")
