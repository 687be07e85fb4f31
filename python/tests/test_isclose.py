"""kol.isclose: the symmetric tolerance test, its promotion, tolerance conversion and errors."""

import numpy as np
import pytest

import kol
from numpy_oracle import check_binary_against_numpy, raises_exactly

COMPLEX_TOL = "a complex can't be cast to a real type for rtol or atol"


def _real_close(x, y, rtol, atol):
    """The rule in NumPy arithmetic of x's dtype (f16 ops round through f32 like ours)."""
    t = x.dtype.type
    rtol, atol = t(rtol), t(atol)
    with np.errstate(all="ignore"):
        d = np.abs(x - y)
        p = rtol * np.maximum(np.abs(x), np.abs(y))
        return (x == y) | (np.isfinite(x) & np.isfinite(y) & ((d <= atol) | (d <= p)))


def _oracle(x, y, rtol, atol):
    if x.dtype.kind == "c":
        re_atol, im_atol = (atol.real, atol.imag) if isinstance(atol, complex) else (atol, atol)
        return _real_close(x.real, y.real, rtol, re_atol) & _real_close(x.imag, y.imag, rtol, im_atol)
    return _real_close(x, y, rtol, atol)


def _pairs(dtype, n=200, seed=0):
    """Pairs that sit near the tolerances, with the special values mixed in."""
    rng = np.random.default_rng(seed)
    real = np.dtype(dtype).type(0).real.dtype
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, np.finfo(real).max], dtype=real)

    def part(k):
        x = rng.normal(size=n).astype(real)
        y = (x * (1 + rng.normal(scale=1e-2, size=n)) + rng.normal(scale=1e-2, size=n)).astype(real)
        k = min(k, n)
        x[:k] = rng.choice(specials, k)
        y[:k] = rng.choice(specials, k)
        return x, y

    x, y = part(40)
    if np.dtype(dtype).kind == "c":
        xi, yi = part(40)
        cx, cy = np.empty(n, dtype), np.empty(n, dtype)
        cx.real, cx.imag, cy.real, cy.imag = x, xi, y, yi
        return cx, cy
    return x, y


@pytest.mark.parametrize("dtype", ["f2", "f4", "f8", "c8", "c16"])
@pytest.mark.parametrize("rtol, atol", [(0.0, 0.0), (1e-2, 0.0), (0.0, 1e-2), (1e-2, 5e-3), (-1.0, -1.0),
                                        (np.nan, 1e-2), (np.inf, 0.0)])
def test_matches_the_numpy_identity_on_every_layout(dtype, rtol, atol):
    x, y = _pairs(dtype)
    check_binary_against_numpy(lambda a, b: kol.isclose(a, b, rtol, atol),
                               lambda a, b: _oracle(a, b, rtol, atol), x.reshape(20, 10), y.reshape(20, 10))
    # Symmetric, whatever the operands.
    assert np.array_equal(kol.isclose(y, x, rtol, atol).numpy(), _oracle(x, y, rtol, atol))


def test_complex_atol_bounds_each_part():
    x = np.array([1 + 2j], np.complex64)
    y = np.array([1.01 + 2.1j], np.complex64)
    assert kol.isclose(x, y, 0.0, complex(0.02, 0.2)).numpy().tolist() == [True]
    assert kol.isclose(x, y, 0.0, 0.02).numpy().tolist() == [False]
    assert np.array_equal(kol.isclose(x, y, 0.0, complex(0.02, 0.2)).numpy(),
                          _oracle(x, y, 0.0, complex(0.02, 0.2)))


# (a, b, rtol, atol, expected): the cases the rule pins, in the dtype of a and b.
CASES = [
    (np.float32([1.0, 2.0, 3.0]), np.float32([1.0, 2.01, 4.0]), 0.0, 0.02, [True, True, False]),
    (np.float64([np.nan]), np.float64([np.nan]), np.inf, np.inf, [False]),
    (np.complex128([complex(1, np.nan)]), np.complex128([complex(1, np.nan)]), 1.0, 1.0, [False]),
    (np.float16([0.0]), np.float16([-0.0]), 0.0, 0.0, [True]),
    (np.complex64([complex(0.0, -0.0)]), np.complex64([complex(-0.0, 0.0)]), 0.0, 0.0, [True]),
    (np.float32([np.inf, np.inf, np.inf]), np.float32([np.inf, -np.inf, np.finfo(np.float32).max]), np.nan, np.inf,
     [True, False, False]),
    # f16: the difference 65504 - (-65504) overflows to +inf; rtol * m rounds to f16.
    (np.float16([65504]), np.float16([-65504]), 0.0, np.inf, [True]),
    (np.float16([65504]), np.float16([-65504]), 1.0, 0.0, [False]),
    (np.float16([65504]), np.float16([-65504]), 2.0, 0.0, [True]),
    (np.float16([2048]), np.float16([0.75]), 0.0, 2047.0, [True]),
    (np.float32([2048]), np.float32([0.75]), 0.0, 2047.0, [False]),
    (np.float64([2048]), np.float64([0.75]), 0.0, 2047.0, [False]),
    (np.float16([1.0]), np.float16([1.0009765625]), float(np.uint16(0x13FE).view(np.float16)), 0.0, [True]),
    (np.float32([1.0]), np.float32([1.0009765625]), float(np.uint16(0x13FE).view(np.float16)), 0.0, [False]),
    (np.float64([1.0, 2.0]), np.float64([1.0, 2.0 + 1e-9]), -1.0, -1.0, [True, False]),
    (np.complex128([complex(np.inf, 1)]), np.complex128([complex(np.inf, 1.001)]), 0.0, complex(0, 0.01), [True]),
    (np.complex128([complex(np.inf, 1)]), np.complex128([complex(-np.inf, 1)]), 0.0, 1.0, [False]),
    (np.complex128([100 + 0.001j]), np.complex128([100 + 0.002j]), 0.01, 0.0, [False]),
]


@pytest.mark.parametrize("a, b, rtol, atol, expected", CASES)
def test_pinned_cases(a, b, rtol, atol, expected):
    assert kol.isclose(a, b, rtol, atol).numpy().tolist() == expected
    assert kol.isclose(b, a, rtol, atol).numpy().tolist() == expected


@pytest.mark.parametrize("n", [1, 3, 4, 5, 32, 33, 64, 65, 8192, 8193])
def test_run_lengths_and_negative_strides(n):
    x, y = _pairs("f4", n=n, seed=n)
    want = _oracle(x, y, 1e-3, 1e-3)
    assert np.array_equal(kol.isclose(x, y, 1e-3, 1e-3).numpy(), want)
    assert np.array_equal(kol.isclose(kol.flip(x), y, 1e-3, 1e-3).numpy(), _oracle(x[::-1], y, 1e-3, 1e-3))
    assert np.array_equal(kol.isclose(x[::2], y[::2], 1e-3, 1e-3).numpy(), _oracle(x[::2], y[::2], 1e-3, 1e-3))


@pytest.mark.parametrize("dtypes, tested_in", [
    (("i1", "i1"), "f2"), (("u1", "?"), "f2"), (("i2", "u2"), "f4"), (("i4", "i4"), "f8"), (("u8", "i8"), "f8"),
    (("f2", "f4"), "f4"), (("f4", "c8"), "c8"), (("f8", "c8"), "c16"),
])
def test_integer_operands_are_tested_in_the_narrowest_float(dtypes, tested_in):
    # 2049 is not an f16, so its neighbour 2048 is close to it at zero tolerance only in f16.
    a = np.array([2049, 2, 0]).astype(dtypes[0]) if dtypes[0] != "?" else np.array([True, False, True])
    b = np.array([2048, 2, 1]).astype(dtypes[1]) if dtypes[1] != "?" else np.array([True, False, True])
    got = kol.isclose(a, b, 0, 0).numpy()
    want = _oracle(a.astype(tested_in), b.astype(tested_in), 0, 0)
    assert got.dtype == np.bool_ and np.array_equal(got, want)


def test_scalars_broadcasting_and_f16_with_a_python_float():
    r = kol.isclose(1.0, 1.0 + 1e-12, 0.0, 1e-11)
    assert r.shape == () and r.numpy().dtype == np.bool_ and bool(r.numpy()) is True
    # A Python float adapts to f16: 1.0004 rounds to 1.0 there.
    assert kol.isclose(np.float16([1.0]), 1.0004, 0.0, 0.0).numpy().tolist() == [True]
    got = kol.isclose(np.arange(3.0)[:, None], np.arange(4.0), 0.0, 1.0).numpy()
    assert np.array_equal(got, np.abs(np.arange(3.0)[:, None] - np.arange(4.0)) <= 1.0)


def test_tolerance_kinds():
    x, y = np.float64([1.0]), np.float64([1.9])
    assert kol.isclose(x, y, True, 0).numpy().tolist() == [True]  # rtol True is 1.0
    assert kol.isclose(x, y, np.float16(0.001), np.int8(1)).numpy().tolist() == [True]
    assert kol.isclose(np.float16([0.0]), np.float16([60000]), 0, 2**64 - 1).numpy().tolist() == [True]
    # The tolerance is rounded to f32 before the f32 test: 0.1 as f32 lies above 0.1.
    assert kol.isclose(np.float32([0.0]), np.float32([0.1]), 0.0, 0.1).numpy().tolist() == [True]


@pytest.mark.parametrize("call, exc, message", [
    (lambda: kol.isclose(np.ones(2, "c16"), 1, 1j, 0.0), TypeError, COMPLEX_TOL),
    (lambda: kol.isclose(np.ones(2), 1, 0.0, complex(0.1, 0)), TypeError, COMPLEX_TOL),
    (lambda: kol.isclose(1.0, 1.0, np.asarray(1e-5), 0.0), TypeError, "expected a scalar value"),
    (lambda: kol.isclose(1.0, 1.0, 0.0, [1e-5]), TypeError, "expected a scalar value"),
    (lambda: kol.isclose(1.0, 1.0, 2**64, 0.0), OverflowError, "Integer value is too large to fit in 64 bits"),
    (lambda: kol.isclose(np.ones(2), np.ones(3), 1j, 0.0), RuntimeError, "operands could not be broadcast together"),
    # The tolerances are taken before the operands.
    (lambda: kol.isclose(np.ones(2), np.ones(3), [1], 0.0), TypeError, "expected a scalar value"),
])
def test_errors(call, exc, message):
    with raises_exactly(exc, message):
        call()


def test_refused_dtype_and_binding():
    s = np.zeros(2, dtype=[("a", "<i2")])
    with pytest.raises(RuntimeError, match="^Op isclose does not support operands with dtypes"):
        kol.isclose(s, s, 0.0, 0.0)
    with pytest.raises(TypeError):
        kol.isclose(1.0, 1.0, 0.0)
    assert kol.isclose(atol=0.5, rtol=0.0, b=1.0, a=1.4).numpy()
    assert "ApproxEq" in str(kol.isclose(np.ones(2), np.ones(2), 0.0, 0.0))
