"""real and imag, and the properties Array.real and Array.imag, against NumPy."""

import re

import numpy as np
import pytest

import kol
from numpy_oracle import check_against_numpy


def parts(kind):
    """Components with signalling and quiet NaN payloads, signed zeros, subnormals, limits."""
    if kind == "c8":
        bits = np.array([0x7F800001, 0xFFC00123, 0x80000000, 0x0, 0x1, 0x7F7FFFFF, 0xFF800000, 0x3FC00000],
                        dtype=np.uint32).view(np.float32)
    else:
        bits = np.array([0x7FF0000000000001, 0xFFF8000000000ABC, 0x8000000000000000, 0x0, 0x1,
                         0x7FEFFFFFFFFFFFFF, 0xFFF0000000000000, 0x3FF8000000000000], dtype=np.uint64).view(np.float64)
    out = np.empty(bits.size, dtype=kind)
    # Writing the components through .real/.imag moves bits; no arithmetic touches the NaNs.
    out.real, out.imag = bits, np.roll(bits, 3)
    return out


FUNCTIONS = {
    "real": (kol.real, lambda a: a.real, np.real),
    "imag": (kol.imag, lambda a: a.imag, np.imag),
}


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("kind", ["c8", "c16"])
@pytest.mark.parametrize("shape", [(8,), (3, 17), (2, 3, 5), ()])
def test_against_numpy(name, kind, shape):
    fn, prop, ref = FUNCTIONS[name]
    values = np.resize(parts(kind), int(np.prod(shape))).reshape(shape)
    if not shape:
        # A 0-d NumPy array is taken as a scalar value, which does not keep a signalling NaN.
        values = parts(kind)[2:3].reshape(())
    check_against_numpy(fn, ref, values)
    check_against_numpy(prop, ref, values)


@pytest.mark.parametrize("run", [1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 8193])
def test_run_lengths(run):
    for kind in ("c8", "c16"):
        values = np.resize(parts(kind), run)
        assert kol.real(values).numpy().tobytes() == np.ascontiguousarray(values.real).tobytes()
        assert kol.imag(values).numpy().tobytes() == np.ascontiguousarray(values.imag).tobytes()


def test_worked_example():
    a = kol.asarray(np.array([1 + 2j, 3 - 4j, -5 + 6j], dtype=np.complex64))
    assert kol.real(a).dtype == np.float32
    np.testing.assert_array_equal(kol.real(a).numpy(), np.array([1, 3, -5], dtype=np.float32))
    np.testing.assert_array_equal(kol.imag(a).numpy(), np.array([2, -4, 6], dtype=np.float32))
    b = kol.asarray(np.array([1 + 2j, 3 - 4j, -5 + 6j], dtype=np.complex128))
    assert b.real.dtype == np.float64 and b.imag.numpy().tolist() == [2.0, -4.0, 6.0]
    r = kol.imag(1 + 2j)
    assert r.shape == () and r.dtype == np.float64 and r.numpy() == 2.0


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("operand, type_name", [
    (np.zeros(3, dtype=np.float32), "f32"),
    (np.zeros(3, dtype=np.float16), "f16"),
    (np.arange(3, dtype=np.int32), "i32"),
    (np.zeros(3, dtype=bool), "bool"),
    (1.5, "float"),
    (1, "int"),
    (True, "bool"),
])
def test_refusals(name, operand, type_name):
    fn, prop, _ = FUNCTIONS[name]
    message = f"Op {name} does not support operands with dtypes [{type_name}]"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        fn(operand)
    if isinstance(operand, np.ndarray):
        with pytest.raises(RuntimeError, match=re.escape(message)):
            prop(kol.asarray(operand))


def test_properties_are_read_only_and_new_each_time():
    a = kol.asarray(np.zeros(2, dtype=np.complex64))
    assert a.real is not a.real
    with pytest.raises(AttributeError):
        a.real = a
    with pytest.raises(AttributeError):
        a.imag = a


@pytest.mark.parametrize("name, summary", [
    ("real", "Extracts the real part of each complex element."),
    ("imag", "Extracts the imaginary part of each complex element."),
])
def test_signatures_and_docstrings(name, summary):
    import inspect

    f = getattr(kol, name)
    assert str(inspect.signature(f)) == "(array)"
    assert f.__doc__.startswith(summary + "\n")
    for text in ("`Complex<f32>`", "`Complex<f64>`",
                 "The result is a lazy view; no computation occurs until the array is read.", "array: Input array."):
        assert text in f.__doc__
