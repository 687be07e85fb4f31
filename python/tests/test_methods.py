"""The Array method table and operator protocol, for the operations built so far."""

import inspect
import re

import numpy as np
import pytest

import kol

# Method signatures in the order of the class's method table (rows of later families join here).
METHODS = {
    "numpy": "(index=None, *, out=None)",
    "item": "()",
    "plain": "(index=None)",
    "compact": "(*, params=None)",
    "write_to": "(path_or_writer, *, append=False, params=None)",
    "add": "(other)",
    "subtract": "(other)",
    "multiply": "(other)",
    "divide": "(other)",
    "pow": "(exponent)",
    "negative": "()",
    "abs": "()",
    "exp": "()",
    "sqrt": "()",
    "square": "()",
    "ceil": "()",
    "floor": "()",
    "round": "()",
    "all": "(dim=None, *, keepdim=False)",
    "any": "(dim=None, *, keepdim=False)",
    "max": "(dim=None, *, keepdim=False)",
    "min": "(dim=None, *, keepdim=False)",
    "argmax": "(dim=None, *, keepdim=False)",
    "argmin": "(dim=None, *, keepdim=False)",
    "sum": "(dim=None, *, keepdim=False)",
    "mean": "(dim=None, *, keepdim=False)",
    "prod": "(dim=None, *, keepdim=False)",
    "std": "(dim=None, *, keepdim=False, ddof=0.0)",
    "var": "(dim=None, *, keepdim=False, ddof=0.0)",
    "cast": "(dtype)",
    "reshape": "(shape)",
    "flatten": "()",
    "permute_dims": "(dims=None)",
    "swapdims": "(dim0, dim1)",
    "slice": "(index)",
    "squeeze": "(dim=None)",
    "repeat": "(repeats, dim=None)",
    "flip": "(dim=None)",
    "roll": "(shift, dim=None)",
    "tile": "(repeats, dim=None)",
    "sin": "()",
    "cos": "()",
    "tan": "()",
    "asin": "()",
    "acos": "()",
    "atan": "()",
    "log": "(base=None)",
    "clamp": "(min=None, max=None)",
    "sign": "()",
    "is_finite": "()",
    "is_infinite": "()",
    "is_nan": "()",
    "remove_dim": "(dim)",
}


@pytest.mark.parametrize("name, signature", METHODS.items())
def test_method_signatures_and_docstrings(name, signature):
    method = getattr(kol.asarray(np.zeros(2)), name)
    assert str(inspect.signature(method)) == signature
    assert getattr(kol.Array, name).__text_signature__.startswith("($self")
    assert method.__doc__.strip()


def test_methods_call_their_functions():
    x = np.arange(12.0).reshape(3, 4)
    a = kol.compact(x, params={"block_shape": (2, 2)})
    c = a.compact(params={"block_shape": (3, 1)})
    np.testing.assert_array_equal(c.numpy(), x)
    assert "Compact" in repr(c)
    with pytest.raises(TypeError, match="params"):
        a.compact(params=[1])
    with pytest.raises(TypeError):
        a.compact({"block_shape": (3, 1)})  # keyword only
    np.testing.assert_array_equal(a.cast("i4").numpy(), x.astype(np.int32))


@pytest.mark.parametrize("dtype", ["i1", "u8", "f2", "f8", "c8"])
def test_unary_plus_returns_the_array_itself(dtype):
    a = kol.asarray(np.zeros(3, dtype=dtype))
    assert (+a) is a


@pytest.mark.parametrize("value, name", [
    (np.zeros(3, dtype=bool), "bool"),
    (np.zeros(3, dtype=[("a", "<i4")]), None),
])
def test_unary_plus_refuses_bool_and_structs(value, name):
    a = kol.asarray(value)
    text = f"Op positive does not support operands with dtypes [{name}]" if name else "Op positive does not support"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        +a


def test_method_table_order():
    names = [n for n in vars(kol.Array) if n in METHODS]
    assert names == list(METHODS)


def test_properties():
    a = kol.asarray(np.zeros((2, 3), dtype=np.complex128))
    for name in ("real", "imag"):
        assert isinstance(inspect.getattr_static(kol.Array, name), type(kol.Array.shape))
        assert getattr(a, name).shape == (2, 3) and getattr(a, name).dtype == np.float64
        assert getattr(kol.Array, name).__doc__.strip()


def test_arrays_stay_unhashable():
    with pytest.raises(TypeError):
        hash(kol.asarray(np.zeros(2)))
