"""NumPy dtype conversion both ways, seen through kol.compact / kol.asarray, `.dtype`, `.numpy()`
and the `dtype=` argument: every scalar kind, byte order, aligned and packed structs, sub-array
fields, and every refusal with its exact text."""
import re

import numpy as np
import pytest

import kol

SCALARS = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16", "?"]


def sample(dt, n=7):
    dt = np.dtype(dt)
    rng = np.random.default_rng(n)
    if dt.kind == "b":
        return rng.integers(0, 2, n).astype(dt)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)
    if dt.kind == "c":
        return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dt)
    return (rng.standard_normal(n) * 100).astype(dt)


@pytest.mark.parametrize("name", SCALARS)
@pytest.mark.parametrize("make", ["compact", "asarray"])
def test_scalar_kinds_round_trip(make, name):
    x = sample(name)
    a = getattr(kol, make)(x)
    assert a.dtype == np.dtype(name) and a.dtype.isnative
    assert a.dtype.itemsize == x.dtype.itemsize and a.dtype.alignment == x.dtype.alignment
    out = a.numpy()
    assert out.dtype == x.dtype
    np.testing.assert_array_equal(out, x)


@pytest.mark.parametrize("name", [s for s in SCALARS if np.dtype(s).itemsize > 1])
def test_non_native_input_is_read_as_its_values(name):
    x = sample(name)
    swapped = x.astype(x.dtype.newbyteorder(">" if x.dtype.byteorder in "=<" else "<"))
    assert not swapped.dtype.isnative
    for make in (kol.compact, kol.asarray):
        a = make(swapped)
        assert a.dtype == np.dtype(name) and a.dtype.isnative
        np.testing.assert_array_equal(a.numpy(), x)


@pytest.mark.parametrize("spelling", ["float32", np.float32, np.dtype("f4"), "<f4", ">f4", "=f4"])
def test_dtype_argument_spellings_and_byte_order(spelling):
    # A dtype argument names the result's element type, which is always native: '>f4' is f32.
    x = sample("f4")
    for make in (kol.compact, kol.asarray):
        a = make(x, dtype=spelling)
        assert a.dtype == np.dtype("f4") and a.dtype.isnative
        np.testing.assert_array_equal(a.numpy(), x)


def test_dtype_none_is_no_cast():
    x = sample("i2")
    a = kol.compact(x, dtype=None)
    assert a.dtype == np.dtype("i2")
    np.testing.assert_array_equal(a.numpy(), x)


def struct_sample(dt, n=5):
    x = np.zeros(n, dt)
    for name in dt.names:
        field = dt.fields[name][0]
        base = field.base
        if base.names is None:
            x[name] = sample(base, n * max(1, int(np.prod(field.shape)))).reshape((n,) + field.shape)
    return x


INNER = np.dtype([("a", "i4"), ("b", "i4"), ("c", "i4")])
STRUCTS = {
    "aligned": np.dtype([("a", "u1"), ("b", "f8"), ("c", "i2")], align=True),
    "packed": np.dtype([("a", "u1"), ("b", "f8"), ("c", "i2")]),
    "aligned-subarray-field": np.dtype([("a", "u1"), ("b", "f4", (2, 3))], align=True),
    "packed-subarray-field": np.dtype([("a", "u1"), ("b", "c8", (4,))]),
    "all-kinds": np.dtype([(f"f{i}", s) for i, s in enumerate(SCALARS)], align=True),
    "nested": np.dtype([("x", "u2"), ("inner", np.dtype([("p", "u1"), ("q", "f4")], align=True))], align=True),
    # a struct element of 12 bytes repeated twice: handed to NumPy with itemsize 12, back as 24
    "struct-subarray-field": np.dtype([("s", INNER, (2,)), ("t", "u1")]),
}


@pytest.mark.parametrize("key", list(STRUCTS))
def test_structs_round_trip_with_layout(key):
    dt = STRUCTS[key]
    x = struct_sample(dt)
    a = kol.compact(x)
    got = a.dtype
    assert got == dt
    assert (got.itemsize, got.alignment) == (dt.itemsize, dt.alignment)
    if key != "struct-subarray-field":
        # That layout (all fields of alignment 1) is both packed and aligned; it comes back aligned.
        assert got.isalignedstruct == dt.isalignedstruct
    assert {n: got.fields[n][1] for n in got.names} == {n: dt.fields[n][1] for n in dt.names}
    assert got.names == dt.names
    out = a.numpy()
    assert out.dtype == dt
    for name in dt.names:
        if dt.fields[name][0].names is None:
            np.testing.assert_array_equal(out[name], x[name])


def test_struct_subarray_field_sizes():
    got = kol.compact(struct_sample(STRUCTS["struct-subarray-field"])).dtype
    field = got.fields["s"][0]
    assert field.shape == (2,) and field.base == INNER and field.itemsize == 24


def test_non_native_struct_fields():
    dt = np.dtype([("a", ">i4"), ("b", "<f8"), ("c", ">u2", (2,))])
    native = np.dtype([("a", "=i4"), ("b", "=f8"), ("c", "=u2", (2,))])
    x = np.zeros(3, dt)
    x["a"] = [1, -2, 3]
    x["b"] = [0.5, 1.5, -2.5]
    x["c"] = [[1, 2], [3, 4], [5, 65535]]
    a = kol.compact(x)
    assert a.dtype == native
    out = a.numpy()
    for name in dt.names:
        np.testing.assert_array_equal(out[name], x[name])


def unsupported(d):
    return "Unsupported dtype: " + repr(np.dtype(d))


LAYOUT = "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"
REFUSED = [
    (("f4", (1, 1, 1, 1, 1)), "Unsupported dtype: too many dimensions: 5"),
    (("u1", (65536,)), "Unsupported dtype: sub-array dimension 65536 exceeds the maximum supported 65535"),
    (("u1", (300, 300)), "Unsupported dtype: itemsize 90000 exceeds the maximum supported 65535"),
    (("u1", (65536, 0)), "Unsupported dtype: sub-array dimension 65536 exceeds the maximum supported 65535"),
    (("f4", (0,)), "Unsupported dtype shape: Dtype shape has zero elements"),
    ("U3", "Unsupported dtype: dtype('<U3')"),
    ("S2", unsupported("S2")),
    ("O", unsupported("O")),
    ("M8[s]", unsupported("M8[s]")),
    ("m8[ms]", unsupported("m8[ms]")),
    ("V8", unsupported("V8")),
    ({"names": ["a", "b"], "offsets": [0, 4], "formats": ["u1", "f4"], "itemsize": 12}, LAYOUT),
    ({"names": ["a", "b"], "offsets": [0, 2], "formats": ["u1", "u1"], "itemsize": 3}, LAYOUT),
    ([("a", "u1"), ("b", "U2")], "Unsupported dtype: dtype('<U2')"),
    ([("a", "u1"), ("b", "f4", (1, 1, 1, 1, 1))], "Unsupported dtype: too many dimensions: 5"),
    ({"names": ["a"], "offsets": [65536], "formats": ["u1"]},
     "Unsupported dtype: itemsize 65537 exceeds the maximum supported 65535"),
]
if np.dtype(np.longdouble).itemsize not in (8,):
    REFUSED.append((np.longdouble, f"Unsupported float itemsize: {np.dtype(np.longdouble).itemsize}"))
    REFUSED.append((np.clongdouble, f"Unsupported complex itemsize: {np.dtype(np.clongdouble).itemsize}"))


@pytest.mark.parametrize("dt,message", REFUSED, ids=[str(r[0])[:40] for r in REFUSED])
def test_refused_dtype_argument(dt, message):
    x = sample("f4")
    for make in (kol.compact, kol.asarray):
        with pytest.raises(ValueError) as info:
            make(x, dtype=dt)
        assert type(info.value) is ValueError and str(info.value) == message


@pytest.mark.parametrize("dt,message", [r for r in REFUSED if r[0] not in (np.longdouble, np.clongdouble)][5:],
                         ids=lambda v: str(v)[:40])
def test_refused_array_dtype(dt, message):
    # The same refusals for the dtype of an array handed in.
    x = np.zeros(3, np.dtype(dt))
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        kol.compact(x)


def test_numpy_dtype_constructor_errors_pass_unchanged():
    with pytest.raises(TypeError) as info:
        kol.compact(sample("f4"), dtype="no such dtype")
    with pytest.raises(TypeError) as direct:
        np.dtype("no such dtype")
    assert str(info.value) == str(direct.value)


def test_deeply_nested_struct_is_refused_without_crashing():
    d = np.dtype("u1")
    for _ in range(5000):
        d = np.dtype([("x", d)])
    with pytest.raises(RecursionError):
        kol.compact(np.zeros(2, d))
    with pytest.raises(RecursionError):
        kol.asarray(np.zeros(2, "u1"), dtype=d)
