"""kol.clamp and Array.clamp: bounds converted to the element type, the strict element rule, errors."""

import numpy as np
import pytest

import kol
from numpy_oracle import check_against_numpy, raises_exactly

INT_DTYPES = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8"]
FLOAT_DTYPES = ["f2", "f4", "f8"]
ORDER = "min must be less than or equal to max"
COMPLEX_LIMIT = "clamp does not support complex limits; pass a real-valued min and max"


def _values(dtype):
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return np.array([True, False, False, True, True, False] * 4).reshape(4, 6)
    if dt.kind == "f":
        return np.linspace(-20, 20, 24).astype(dt).reshape(4, 6)
    info = np.iinfo(dt)
    v = np.linspace(max(info.min, -1000), min(info.max, 1000), 22).astype(dt)
    return np.array(v.tolist() + [info.min, info.max], dtype=dt).reshape(4, 6)


@pytest.mark.parametrize("dtype", ["?"] + INT_DTYPES + FLOAT_DTYPES)
@pytest.mark.parametrize("bounds, bool_bounds", [((3, None), (True, None)), ((None, 7), (None, False)),
                                                 ((2, 7), (False, True)), ((4, 4), (True, True))])
def test_matches_np_clip_on_every_layout(dtype, bounds, bool_bounds):
    lo, hi = bool_bounds if dtype == "?" else bounds
    x = _values(dtype)
    t = x.dtype.type
    check_against_numpy(lambda a: kol.clamp(a, lo, hi),
                        lambda v: np.clip(v, None if lo is None else t(lo), None if hi is None else t(hi)), x)
    # The method form is the same call.
    assert np.array_equal(kol.asarray(x).clamp(min=lo, max=hi).numpy(),
                          np.clip(x, None if lo is None else t(lo), None if hi is None else t(hi)))


@pytest.mark.parametrize("dtype, n", [("u1", 127), ("u1", 128), ("u1", 129), ("i2", 64), ("i2", 131),
                                      ("f4", 3), ("f4", 4), ("f4", 5), ("f8", 35), ("f8", 8193)])
def test_run_lengths_strides_and_reversed_input(dtype, n):
    x = (np.arange(n) % 50).astype(dtype)
    want = np.clip(x, x.dtype.type(10), x.dtype.type(30))
    assert np.array_equal(kol.clamp(x, 10, 30).numpy(), want)
    assert np.array_equal(kol.clamp(x[::3], 10, 30).numpy(), want[::3])
    assert np.array_equal(kol.clamp(kol.flip(x), 10, 30).numpy(), want[::-1])


def _bits(x):
    return np.asarray(x).view(f"u{np.asarray(x).dtype.itemsize}").tolist()


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_signed_zeros_and_nans(dtype):
    t = np.dtype(dtype).type
    ubits = f"u{np.dtype(dtype).itemsize}"
    nans = {"f2": [0x7E00, 0xFE00, 0x7C01, 0xFFFF], "f4": [0x7FC00000, 0xFFC00000, 0x7F800001],
            "f8": [0x7FF8000000000000, 0xFFF8000000000001]}[dtype]
    nan_elems = np.array(nans, dtype=ubits).view(dtype)
    for lo, hi in [(0.0, None), (None, 1.0), (-1.0, 1.0), (np.nan, None), (None, np.nan)]:
        assert _bits(kol.clamp(nan_elems, lo, hi).numpy()) == nans
    assert _bits(kol.clamp(np.array([-0.0], dtype), min=0.0).numpy()) == _bits(t([-0.0]))
    assert _bits(kol.clamp(np.array([0.0], dtype), max=-0.0).numpy()) == _bits(t([0.0]))
    x = np.array([-3.0, -0.0, 0.5, 3.0, np.inf, -np.inf], dtype)
    assert np.array_equal(kol.clamp(x, min=np.nan).numpy(), x)  # a lone NaN bound changes nothing
    assert np.array_equal(kol.clamp(x, max=np.nan).numpy(), x)
    assert kol.clamp(x, 1.0, 1.0).numpy().tolist() == [1.0] * 6
    assert kol.clamp(x, 0.0, -0.0).numpy().tolist() == [0.0, -0.0, 0.0, 0.0, 0.0, 0.0]


def test_f16_order_on_patterns():
    h = lambda *bits: np.array(bits, np.uint16).view(np.float16)
    assert _bits(kol.clamp(h(0xC000, 0x8000), min=-1.0).numpy()) == [0xBC00, 0x8000]
    assert _bits(kol.clamp(h(0x8000, 0xBC00), min=0.0).numpy()) == [0x8000, 0x0000]
    assert _bits(kol.clamp(h(0x0000, 0x0001), max=-0.0).numpy()) == [0x0000, 0x8000]
    assert _bits(kol.clamp(h(0x7C00, 0xFC00), max=1.0).numpy()) == [0x3C00, 0xFC00]


def test_integer_order_over_the_full_width():
    assert kol.clamp(np.array([-2**63, 5], "i8"), min=-2**63 + 1).numpy().tolist() == [-2**63 + 1, 5]
    assert kol.clamp(np.array([2**64 - 1, 5], "u8"), max=2**32).numpy().tolist() == [2**32, 5]
    # One byte pattern, two orders.
    b = np.array([0xFF], np.uint8)
    assert kol.clamp(b, min=0).numpy().tolist() == [255]
    assert kol.clamp(b.view(np.int8), min=0).numpy().tolist() == [0]
    assert kol.clamp(b, max=0x7F).numpy().tolist() == [0x7F]
    assert kol.clamp(b.view(np.int8), max=0x7F).numpy().tolist() == [-1]


def test_bool_elements():
    x = np.array([True, False, True])
    assert kol.clamp(x, min=True).numpy().tolist() == [True] * 3
    assert kol.clamp(x, max=False).numpy().tolist() == [False] * 3
    assert kol.clamp(x, False, True).numpy().tolist() == x.tolist()
    # Any nonzero byte is true; results are 0 or 1.
    raw = np.array([0, 2, 255], np.uint8).view(np.bool_)
    assert kol.clamp(raw, False, True).numpy().view(np.uint8).tolist() == [0, 1, 1]


# (dtype, min, max, elements, expected): integer and float bounds saturate to the element range,
# a float min rounds up and a float max down, so nothing outside [min, max] survives.
BOUND_CASES = [
    ("i4", 0, 7, [-3, 0, 5, 10], [0, 0, 5, 7]),
    ("u1", -1, None, [0, 9, 255], [0, 9, 255]),
    ("u1", None, 300, [0, 9, 255], [0, 9, 255]),
    ("u1", -1, 10, [0, 9, 255], [0, 9, 10]),
    ("i1", -1000, 1000, [-128, 0, 127], [-128, 0, 127]),
    ("i8", 2**63, None, [-1, 2**63 - 1], [2**63 - 1, 2**63 - 1]),
    ("i8", None, np.uint64(2**64 - 1), [-1, 2**63 - 1], [-1, 2**63 - 1]),
    ("u8", -5, None, [0, 2**64 - 1], [0, 2**64 - 1]),
    ("i4", 2.1, None, [1, 2, 3], [3, 3, 3]),
    ("i4", None, 2.9, [1, 2, 3], [1, 2, 2]),
    ("i4", -2.5, 2.5, [-3, -2, 2, 3], [-2, -2, 2, 2]),
    ("i4", -1e20, 1e20, [-2**31, 2**31 - 1], [-2**31, 2**31 - 1]),
    ("u1", 0.5, 254.5, [0, 1, 255], [1, 1, 254]),
    ("i4", np.nan, None, [-7, 7], [-7, 7]),
    ("i4", None, np.nan, [-7, 7], [-7, 7]),
    ("u8", np.inf, None, [0, 2**64 - 1], [2**64 - 1, 2**64 - 1]),
    ("?", -1, None, [False, True], [False, True]),
    ("?", 2, None, [False, True], [True, True]),
    ("?", None, 0.0, [False, True], [False, False]),
    ("?", None, -0.0, [False, True], [False, False]),
    ("?", None, 0.5, [False, True], [False, False]),
    ("?", 0.5, None, [False, True], [True, True]),
    ("?", None, np.nan, [False, True], [False, True]),
    ("f8", np.float32(0.1), None, [0.0], [float(np.float32(0.1))]),
    ("f2", None, 1e6, [np.inf], [np.inf]),
    ("f2", None, 65520.0, [np.inf], [np.inf]),
    ("f2", None, 1.0004882812509095, [2.0], [1.0]),
    ("f4", 0.0, 1.0, [-0.5, 0.25, 1.5], [0.0, 0.25, 1.0]),
]


@pytest.mark.parametrize("dtype, lo, hi, elems, expected", BOUND_CASES)
def test_bound_conversion(dtype, lo, hi, elems, expected):
    got = kol.clamp(np.array(elems, dtype), lo, hi).numpy()
    assert got.dtype == np.dtype(dtype) and got.tolist() == expected


@pytest.mark.parametrize("dtype, lo, hi", [
    ("u1", 10, -1), ("i4", 2.9, 2.1), ("i4", np.nan, 5), ("i4", 5, np.nan), ("?", True, False),
    ("?", np.nan, True), ("f4", np.nan, 1.0), ("f4", 1.0, 0.5), ("f2", 1.0, np.nan),
])
def test_order_is_tested_on_converted_bounds(dtype, lo, hi):
    with raises_exactly(ValueError, ORDER):
        kol.clamp(np.zeros(2, dtype), lo, hi)


def test_no_bound_returns_the_input():
    for x in [np.arange(3), np.ones(2, "c16"), np.zeros(2, dtype=[("a", "<i2")])]:
        a = kol.asarray(x)
        assert kol.clamp(a) is a and kol.clamp(a, None, None) is a and a.clamp() is a
    x = np.arange(4.0)
    wrapped = kol.clamp(x)
    x[0] = 9.0  # no copy: the wrapped array sees the change
    assert wrapped.numpy().tolist() == [9.0, 1.0, 2.0, 3.0]
    assert kol.clamp([1, 2]).numpy().tolist() == kol.asarray([1, 2]).numpy().tolist()


def test_scalar_input_and_node_tree():
    r = kol.clamp(5, max=3)
    assert r.shape == () and r.numpy().dtype == np.int64 and int(r.numpy()) == 3
    assert "Map<Op1<" in str(kol.clamp(np.arange(3), 1))


@pytest.mark.parametrize("call, exc, message", [
    (lambda: kol.clamp(np.ones(2), min=1j * 0), TypeError, COMPLEX_LIMIT),
    (lambda: kol.clamp(np.ones(2, "i4"), 0, complex(1, 0)), TypeError, COMPLEX_LIMIT),
    (lambda: kol.clamp(np.ones(2), min=[1]), TypeError, "expected a scalar value"),
    (lambda: kol.clamp(np.ones(2), max=np.asarray(1.0)), TypeError, "expected a scalar value"),
    (lambda: kol.clamp(np.ones(2), max="1"), TypeError, "expected a scalar value"),
    (lambda: kol.clamp(np.ones(2), min=2**64), OverflowError, "Integer value is too large to fit in 64 bits"),
    (lambda: kol.clamp(2**64, min=1), OverflowError, "Integer value is too large to fit in 64 bits"),
    # Bounds are taken before the dispatch; the dispatch comes before the limit conversion.
    (lambda: kol.clamp(np.ones(2, "c8"), min="x"), TypeError, "expected a scalar value"),
])
def test_errors(call, exc, message):
    with raises_exactly(exc, message):
        call()


def test_refused_dtypes():
    for x in [np.ones(2, "c8"), np.zeros(2, dtype=[("a", "<i2")])]:
        with pytest.raises(RuntimeError, match="^Op clamp does not support operands with dtypes"):
            kol.clamp(x, max=1)
    with pytest.raises(RuntimeError, match="^Op clamp does not support operands with dtypes"):
        kol.clamp(np.ones(2, "c16"), min=1j)
    with pytest.raises(TypeError):
        kol.clamp(np.ones(2), 1, 2, 3)
