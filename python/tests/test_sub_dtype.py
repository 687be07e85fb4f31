"""dtype_sub_field over aligned, packed, nested and sub-array struct dtypes, against NumPy."""

import inspect
import re

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_against_numpy, layouts

ALIGNED = np.dtype([("a", "u1"), ("b", "<i4"), ("c", "<f8"), ("d", "<u2")], align=True)
PACKED = np.dtype([("a", "u1"), ("b", "<i4"), ("c", "<f4"), ("d", "<c8")])  # b at offset 1, c at 5
NESTED = np.dtype([("tag", "u1"), ("inner", [("u", "<u2"), ("w", "<i4")]), ("z", "<f2")])
SUBARRAY = np.dtype([("id", "<i4"), ("v", "<f4", (3,))])


def filled(dtype, shape):
    """An array whose bytes are a fixed pseudo-random pattern (every field distinct)."""
    n = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    raw = np.random.default_rng(7).integers(0, 256, n, dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


def field_of(x, path):
    for name in path:
        x = x[name]
    return x


@pytest.mark.parametrize("dtype, path", [
    (ALIGNED, ["a"]), (ALIGNED, ["b"]), (ALIGNED, ["c"]), (ALIGNED, ["d"]),
    (PACKED, ["a"]), (PACKED, ["b"]), (PACKED, ["c"]), (PACKED, ["d"]),
    (NESTED, ["inner"]), (NESTED, ["inner", "w"]), (NESTED, ["inner", "u"]), (NESTED, ["z"]),
    (SUBARRAY, ["id"]),
])
@pytest.mark.parametrize("shape", [(7,), (4, 5), ()])
def test_fields_against_numpy(dtype, path, shape):
    def view(a):
        for name in path:
            a = kol.dtype_sub_field(a, name)
        return a

    check_against_numpy(view, lambda x: field_of(x, path), filled(dtype, shape))


def test_sub_array_field():
    # The field's dtype has a sub-array shape, which NumPy expands into trailing dims on export.
    x = filled(SUBARRAY, (6,))
    for name, a in layouts(x):
        v = kol.dtype_sub_field(a, "v")
        assert v.shape == (6,) and v.dtype == np.dtype(("<f4", (3,)))
        want = x["v"] if name != "broadcast" else np.broadcast_to(x["v"][:1], (6, 3))
        assert_same_bits(v.numpy(), want, name)
        assert_same_bits(v.numpy((slice(2, 5),)), want[2:5], name)


def test_worked_examples():
    dt = np.dtype([("x", np.int32), ("y", np.int32)])
    a = kol.asarray(np.array([(1, 10), (2, 20), (3, 30)], dtype=dt))
    x = kol.dtype_sub_field(a, "x")
    assert x.dtype == np.int32 and x.numpy().tolist() == [1, 2, 3]
    assert kol.dtype_sub_field(a, sub_field="y").numpy().tolist() == [10, 20, 30]
    b = kol.asarray(np.array([[(1, 2), (3, 4)], [(5, 6), (7, 8)]], dtype=dt))
    bx = kol.dtype_sub_field(array=b, sub_field="x")
    assert bx.shape == (2, 2) and bx.numpy().tolist() == [[1, 3], [5, 7]]


def test_elementwise_operation_on_a_packed_field():
    x = filled(PACKED, (9, 11))
    x["c"][2, 3] = np.nan
    x["c"][4, 4] = np.inf
    for name, ref in (("is_nan", np.isnan), ("is_finite", np.isfinite)):
        check_against_numpy(lambda a: getattr(kol, name)(kol.dtype_sub_field(a, "c")), lambda v: ref(v["c"]), x)
    d = kol.dtype_sub_field(kol.asarray(x), "d")
    assert_same_bits(d.imag.numpy(), np.ascontiguousarray(x["d"].imag))


def test_view_reads_the_numpy_memory_in_place():
    # Building the view copies nothing: later writes to the NumPy array are what it reads.
    x = np.zeros(5, dtype=PACKED)
    f = kol.dtype_sub_field(kol.asarray(x), "b")
    x["b"] = [5, -6, 7, -8, 2 ** 31 - 1]
    assert f.numpy().tolist() == [5, -6, 7, -8, 2 ** 31 - 1]
    assert f[1:3].tolist() == [-6, 7]


@pytest.mark.parametrize("name", ["X", "x ", "missing", ""])
def test_unknown_fields(name):
    a = kol.asarray(np.zeros(3, dtype=[("x", "<i4"), ("y", "<i4")]))
    with pytest.raises(RuntimeError, match=re.escape(f" does not have a field named '{name}'")) as e:
        kol.dtype_sub_field(a, name)
    assert str(e.value).startswith("dtype Dtype { fields: [(\"x\", 0, ")


def test_scalar_dtypes_have_no_fields():
    with pytest.raises(RuntimeError, match=re.escape("dtype f32 does not have a field named 'x'")):
        kol.dtype_sub_field(np.zeros(3, dtype=np.float32), "x")
    with pytest.raises(RuntimeError, match=re.escape("dtype i64 does not have a field named 'x'")):
        kol.dtype_sub_field(3, "x")


def test_sub_array_dtypes_are_refused():
    # A field with a sub-array shape, scalar or struct, has no fields to take.
    x = np.zeros(3, dtype=[("v", "<f4", (3,)), ("s", [("q", "<i4")], (2,))])
    text = "Can only take sub-field of a struct dtype with non-custom shape, but got dtype "
    for name in ("v", "s"):
        with pytest.raises(RuntimeError, match=re.escape(text)):
            kol.dtype_sub_field(kol.dtype_sub_field(x, name), "q")


def test_non_str_sub_field_is_checked_first():
    for array in (np.zeros(2, dtype=[("x", "<i4")]), object()):
        with pytest.raises(TypeError, match=re.escape("expected str, got int")) as info:
            kol.dtype_sub_field(array, 3)
        assert info.value.__notes__ == ["while processing 'sub_field'"]
    with pytest.raises(TypeError):
        kol.dtype_sub_field(np.zeros(2, dtype=[("x", "<i4")]))


def test_signature_and_docstring():
    f = kol.dtype_sub_field
    assert str(inspect.signature(f)) == "(array, sub_field)"
    assert f.__doc__.startswith("Extracts one named field from a struct dtype array.\n")
    assert "The result is a lazy view; no computation occurs until the array is read." in f.__doc__
    raises = f.__doc__.split("Raises:")[1].split("Returns:")[0]
    assert "RuntimeError" in raises and "ValueError" not in raises
    assert not hasattr(kol.Array, "dtype_sub_field")
