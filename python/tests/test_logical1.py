"""is_nan, is_finite, is_infinite and their methods, against NumPy."""

import re

import numpy as np
import pytest

import kol
from numpy_oracle import check_against_numpy

TESTS = {"is_nan": np.isnan, "is_finite": np.isfinite, "is_infinite": np.isinf}
BITS = {"f2": "u2", "f4": "u4", "f8": "u8"}


def special_values(kind):
    """Zeros, subnormals, limits, infinities and NaNs (quiet, signalling, negative, with payloads)."""
    patterns = {
        "f2": [0x0000, 0x8000, 0x0001, 0x03FF, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00, 0x7FFF, 0x3C00],
        "f4": [0x0, 0x80000000, 0x1, 0x807FFFFF, 0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7F800001, 0x7FC00000,
               0xFFC00000, 0x7FC00123, 0xFFFFFFFF, 0x3F800000],
        "f8": [0x0, 0x8000000000000000, 0x1, 0x000FFFFFFFFFFFFF, 0x7FEFFFFFFFFFFFFF, 0x7FF0000000000000,
               0xFFF0000000000000, 0x7FF0000000000001, 0x7FF8000000000000, 0xFFF8000000000000,
               0x7FF8000000000ABC, 0xFFFFFFFFFFFFFFFF, 0x3FF0000000000000],
    }[kind]
    return np.array(patterns, dtype=BITS[kind]).view(kind)


@pytest.mark.parametrize("name", TESTS)
@pytest.mark.parametrize("kind", ["f2", "f4", "f8"])
@pytest.mark.parametrize("shape", [(13,), (3, 13), (2, 3, 13), ()])
def test_against_numpy(name, kind, shape):
    values = np.resize(special_values(kind), int(np.prod(shape))).reshape(shape)
    check_against_numpy(getattr(kol, name), TESTS[name], values)
    check_against_numpy(lambda a: getattr(a, name)(), TESTS[name], values)


@pytest.mark.parametrize("name", TESTS)
def test_every_half_pattern(name):
    every = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16).view(np.float16).reshape(256, 256)
    check_against_numpy(getattr(kol, name), TESTS[name], every)


def test_results_are_bytes_0_and_1():
    a = kol.asarray(special_values("f4"))
    for name in TESTS:
        r = getattr(kol, name)(a).numpy()
        assert r.dtype == np.bool_ and set(r.view(np.uint8).tolist()) <= {0, 1}


@pytest.mark.parametrize("run", [1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 8193])
def test_run_lengths(run):
    for kind in BITS:
        values = np.resize(special_values(kind), run)
        for name, ref in TESTS.items():
            np.testing.assert_array_equal(getattr(kol, name)(values).numpy(), ref(values))


def test_python_scalars_take_the_f64_entry():
    r = kol.is_finite(1e300)
    assert r.shape == () and r.dtype == np.bool_ and r.numpy() == np.True_
    assert kol.is_nan(float("nan")).numpy() == np.True_
    assert kol.is_infinite(-float("inf")).numpy() == np.True_


@pytest.mark.parametrize("name", TESTS)
@pytest.mark.parametrize("operand, type_name", [
    (np.arange(3, dtype=np.int32), "i32"),
    (np.arange(3, dtype=np.uint8), "u8"),
    (np.zeros(3, dtype=bool), "bool"),
    (np.zeros(3, dtype=np.complex64), "Complex<f32>"),
    (np.zeros(3, dtype=np.complex128), "Complex<f64>"),
    (1, "int"),
    (True, "bool"),
    (2 ** 63, "uint"),
    (1j, "Complex"),
])
def test_refusals(name, operand, type_name):
    message = f"Op {name} does not support operands with dtypes [{type_name}]"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(kol, name)(operand)
    if isinstance(operand, np.ndarray):
        with pytest.raises(RuntimeError, match=re.escape(message)):
            getattr(kol.asarray(operand), name)()


def test_struct_arrays_are_refused():
    a = kol.asarray(np.zeros(2, dtype=[("x", "<f4")]))
    with pytest.raises(RuntimeError, match=re.escape("Op is_nan does not support operands with dtypes [Dtype { fields")):
        kol.is_nan(a)


@pytest.mark.parametrize("name, summary", [
    ("is_nan", "Tests whether each element is `NaN` (not a number)."),
    ("is_finite", "Tests whether each element is finite (not `+/-inf` and not `NaN`)."),
    ("is_infinite", "Tests whether each element is infinite (`+inf` or `-inf`)."),
])
def test_signatures_and_docstrings(name, summary):
    import inspect

    f = getattr(kol, name)
    assert str(inspect.signature(f)) == "(array)"
    assert f.__doc__.startswith(summary + "\n\nSupported dtypes: `f16`, `f32`, `f64`.")
    assert "array: Input array." in f.__doc__
    assert f(array=np.zeros(2)).shape == (2,)
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(np.zeros(2), np.zeros(2))
    with pytest.raises(TypeError):
        f(x=np.zeros(2))
