"""cast, Array.cast and the dtype argument of compact and asarray."""

import math
import re
import subprocess
import sys

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_against_numpy

KINDS = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16", "?"]
NAMES = dict(zip(KINDS, ["i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f16", "f32", "f64",
                         "Complex<f32>", "Complex<f64>", "bool"]))
COMPLEX = {"c8", "c16"}


def supported(s, d):
    return s not in COMPLEX or d in COMPLEX or d == "?"


def edge_values(kind):
    dt = np.dtype(kind)
    if dt.kind == "b":
        return np.array([False, True, True, False], dtype=dt)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        vals = [0, 1, info.max, info.min, info.max - 1, info.max // 2 + 1, 100, 255, 256, 300, 65535, 65536,
                2 ** 24 + 1, 2 ** 31, 2 ** 53 + 1, 2 ** 60 + 2 ** 36 + 1]
        if dt.kind == "i":
            vals += [-1, -100, -129, -32769, -(2 ** 31) - 1, info.min + 1]
        return np.array([v for v in vals if info.min <= v <= info.max], dtype=dt)
    if dt.kind == "f":
        finfo = np.finfo(dt)
        vals = [0.0, -0.0, 1.0, -1.0, 0.5, -0.75, 2.9, -2.9, 127.5, 128.0, -128.5, -129.0, 255.5, 256.0, 32767.5,
                32768.0, 65504.0, 65519.998046875, 65520.0, 65535.5, 1e10, -1e10, 2147483647.75, 2147483648.0,
                -2147483649.0, 4294967296.0, 2.0 ** 63, -(2.0 ** 63), 2.0 ** 64, 1 + 2.0 ** -11 + 2.0 ** -40, 1e-40,
                float(finfo.max), float(finfo.tiny), float(finfo.smallest_subnormal), math.inf, -math.inf, math.nan]
        with np.errstate(over="ignore"):
            return np.array(vals, dtype=dt)
    parts = edge_values("f4" if kind == "c8" else "f8")
    out = np.empty(parts.size, dtype=dt)
    out.real, out.imag = parts, np.roll(parts, 3)
    return out


def float_to_int(x, kind):
    """Truncate toward zero, saturate, NaN to 0: computed with Python's integers."""
    info = np.iinfo(kind)
    out = []
    for v in np.asarray(x, dtype=np.float64).ravel().tolist():  # exact for every f16 and f32
        if math.isnan(v):
            out.append(0)
        elif math.isinf(v):
            out.append(info.max if v > 0 else info.min)
        else:
            out.append(min(max(int(v), info.min), info.max))
    return np.array(out, dtype=kind).reshape(np.shape(x))


def reference(x, d):
    """The cast rules, from NumPy's conversions where they agree with them."""
    target = np.dtype(d)
    with np.errstate(all="ignore"):
        if target.kind == "b":
            return x != 0
        if target.kind in "iu" and x.dtype.kind == "f":
            return float_to_int(x, d)
        if target == np.float16:
            # Through single precision: f64 rounds twice.
            return x.astype(np.float32).astype(np.float16)
        if x.dtype.kind == "b":
            return x.astype(np.uint8).astype(target)
        return x.astype(target)


PAIRS = [(s, d) for s in KINDS for d in KINDS if s != d and supported(s, d)]


def test_the_pair_table():
    assert len(PAIRS) == 160
    assert sum(1 for s in KINDS for d in KINDS if s != d and not supported(s, d)) == 22


@pytest.mark.parametrize("s, d", PAIRS)
def test_every_pair_follows_the_rules_on_every_layout(s, d):
    x = edge_values(s)
    x = np.resize(x, (5, 7))
    check_against_numpy(lambda a: kol.cast(a, d), lambda v: reference(v, d), x)


@pytest.mark.parametrize("s", ["c8", "c16"])
@pytest.mark.parametrize("d", [k for k in KINDS if k not in COMPLEX and k != "?"])
def test_complex_to_real_is_refused(s, d):
    with pytest.raises(TypeError, match=re.escape(f"Unsupported cast from {NAMES[s]} to {NAMES[d]}")):
        kol.cast(np.zeros(3, dtype=s), d)


def test_agrees_with_numpy_where_numpy_is_defined():
    # In range and finite, NumPy's own astype is the oracle.
    x = np.array([-3.7, -0.5, 0.0, 0.25, 1.5, 99.9, 126.9], dtype=np.float64)
    for d in ["i1", "i2", "i4", "i8", "f2", "f4", "c8", "?"]:
        assert_same_bits(kol.cast(x, d).numpy(), x.astype(d), d)
    y = np.array([0, 1, -1, 127, -128, 300, -300, 2 ** 40], dtype=np.int64)
    for d in ["i1", "u1", "i2", "u2", "i4", "u4", "u8", "f4", "f8", "c8", "c16", "?"]:
        assert_same_bits(kol.cast(y, d).numpy(), y.astype(d), d)


def test_pinned_differences_from_numpy():
    # Saturation and NaN to 0, where NumPy's result is undefined.
    x = np.array([np.nan, 1e10, -1e10, np.inf, -np.inf, 300.7, -1.5], dtype=np.float64)
    assert kol.cast(x, "i2").numpy().tolist() == [0, 32767, -32768, 32767, -32768, 300, -1]
    assert kol.cast(x, "u1").numpy().tolist() == [0, 255, 0, 255, 0, 255, 0]
    assert kol.cast(x, "i8").numpy().tolist() == [0, 10 ** 10, -10 ** 10, 2 ** 63 - 1, -2 ** 63, 300, -1]
    assert kol.cast(x, "u8").numpy().tolist() == [0, 10 ** 10, 0, 2 ** 64 - 1, 0, 300, 0]
    # f64 to f16 rounds through f32: a tie in the second rounding goes to even.
    y = np.array([1 + 2.0 ** -11 + 2.0 ** -40, 65519.998046875, 65519.998, 2.0 ** -25 + 2.0 ** -60])
    got = kol.cast(y, "f2").numpy().view(np.uint16).tolist()
    assert got == [0x3C00, 0x7C00, 0x7BFF, 0x0000]
    assert y.astype(np.float16).view(np.uint16).tolist()[:2] == [0x3C01, 0x7BFF]  # a single rounding


@pytest.mark.parametrize("make", [kol.compact, kol.asarray], ids=["compact", "asarray"])
def test_dtype_argument_of_compact_and_asarray_for_every_pair(make):
    for s in KINDS:
        x = edge_values(s)
        for d in KINDS:
            if not supported(s, d):
                with pytest.raises(TypeError, match=re.escape(f"Unsupported cast from {NAMES[s]} to {NAMES[d]}")):
                    make(x, dtype=d)
                continue
            a = make(x, dtype=d)
            assert a.dtype == np.dtype(d)
            assert_same_bits(a.numpy(), reference(x, d) if s != d else x, f"{s}->{d}")


def test_compact_of_a_cast_reads_by_sub_regions():
    x = np.random.default_rng(5).normal(scale=1e4, size=(13, 17))
    c = kol.compact(x, params={"block_shape": (4, 5)})
    a = kol.compact(c, dtype="i2", params={"block_shape": (3, 4)})
    want = float_to_int(x.ravel(), "i2").reshape(x.shape)
    assert_same_bits(a.numpy(), want)
    assert_same_bits(a[2:11, 3:16], want[2:11, 3:16])
    assert_same_bits(kol.cast(c, "f2")[5:9, 1:2], x[5:9, 1:2].astype(np.float32).astype(np.float16))


def test_arguments_and_results():
    a = kol.compact(np.arange(6.0).reshape(2, 3))
    by_keyword = a.cast(dtype="float32")
    assert_same_bits(by_keyword.numpy(), a.cast("float32").numpy())
    assert_same_bits(kol.cast(a, "float32").numpy(), np.arange(6.0, dtype=np.float32).reshape(2, 3))
    assert kol.cast(array=a, dtype=np.int8).dtype == np.int8
    # The result's dtype is the NumPy dtype made from the argument; non-native order means native.
    assert kol.cast(a, ">f4").dtype == np.dtype("<f4") and kol.cast(a, ">f4").dtype.isnative
    assert kol.cast(a, float).dtype == np.float64
    # Lists and scalars go through NumPy and the constant storage.
    assert_same_bits(kol.cast([1, 2, 3], "f8").numpy(), np.array([1.0, 2.0, 3.0]))
    five = kol.cast(5, "f8")
    assert five.shape == () and five.item() == 5.0
    assert kol.cast(True, "c16").item() == 1 + 0j
    # Own dtype: a new object over the same storage, no cast node.
    same = kol.cast(a, "f8")
    assert same is not a and "Cast" not in repr(same) and repr(same) == repr(a)
    assert "Cast" in repr(kol.cast(a, "f4"))


def test_argument_errors_in_order():
    a = kol.asarray(np.zeros(3))
    with pytest.raises(TypeError, match=re.escape("dtype must be a dtype-like object, not None")):
        kol.cast(a, None)
    with pytest.raises(OverflowError, match="Integer value is too large to fit in 64 bits"):
        kol.cast(2 ** 70, None)  # the array is converted first
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dtype'"):
        kol.cast(a)
    with pytest.raises(TypeError, match="unexpected keyword argument 'dtypes'"):
        a.cast(dtypes="f4")
    try:
        np.dtype("not-a-dtype")
    except TypeError as e:
        numpy_text = str(e)
    with pytest.raises(TypeError, match=re.escape(numpy_text)):
        kol.cast(a, "not-a-dtype")
    with pytest.raises(ValueError, match="Unsupported dtype"):
        kol.cast(a, "U3")
    with pytest.raises(TypeError, match=re.escape("Unsupported cast from Complex<f64> to f64")):
        kol.cast(np.zeros(2, dtype=np.complex128), "f8")


def test_struct_and_sub_array_dtypes():
    st = np.dtype([("a", "<i4"), ("b", "<f8")])
    a = kol.asarray(np.zeros(3, dtype=st))
    assert repr(kol.cast(a, st)) == repr(a)
    with pytest.raises(TypeError, match=re.escape("Unsupported cast from ")):
        kol.cast(a, np.dtype([("a", "<i4")]))
    with pytest.raises(TypeError, match=re.escape(" to f64")):
        kol.cast(a, "f8")
    with pytest.raises(TypeError, match=re.escape("Unsupported cast from f64 to ")):
        kol.cast(np.zeros(3), st)
    with pytest.raises(TypeError, match=re.escape("Unsupported cast from f64 to ")):
        kol.cast(np.zeros(3), np.dtype(("f8", (2,))))


def test_bool_source_reads_any_nonzero_byte_as_true():
    raw = np.array([0, 1, 2, 255], dtype=np.uint8).view(np.bool_)
    for d, want in [("u1", [0, 1, 1, 1]), ("i8", [0, 1, 1, 1]), ("f4", [0.0, 1.0, 1.0, 1.0])]:
        assert kol.cast(raw, d).numpy().tolist() == want


def test_an_internal_failure_is_not_an_exception_and_leaves_arrays_usable(capfd):
    x = np.arange(1 << 20, dtype=np.float64).reshape(1024, 1024)
    a = kol.compact(x)
    failing = kol._diagnostics(a, "internal_failure_view")
    caught_by_exception = False
    try:
        failing.numpy()
    except Exception:  # noqa: BLE001 - the point: this must not catch it
        caught_by_exception = True
    except BaseException as e:  # noqa: BLE001
        failure = e
    assert not caught_by_exception
    assert type(failure) is kol.InternalFailure and kol.InternalFailure.__bases__ == (BaseException,)
    assert str(failure).startswith("injected internal failure after reading ")
    assert "kol: internal failure: injected internal failure" in capfd.readouterr().err
    assert kol.InternalFailure.__module__ == "kol" and "InternalFailure" in kol.__all__
    # The read context went back to the failing array's cache; everything reads normally.
    assert kol._diagnostics(failing, "cached_read_contexts") == 1
    assert_same_bits(a.numpy(), x)
    assert_same_bits(kol.cast(a, "f4")[3:5, 7:9], x[3:5, 7:9].astype(np.float32))
    with pytest.raises(BaseException, match="injected internal failure"):
        failing[0:2, 0:2]
