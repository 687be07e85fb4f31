"""The selecting reductions min, max, all, any, argmin and argmax, and their Array methods."""

import re

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_against_numpy

ORDERED = ["?", "u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8"]
ALL_KINDS = ORDERED + ["c8", "c16"]
DIMS = [None, 0, -1, (0, 2), (2, 0), (1,), ()]
CANONICAL_NAN = {"f2": 0x7e00, "f4": 0x7fc00000, "f8": 0x7ff8000000000000}
UINT = {"f2": np.uint16, "f4": np.uint32, "f8": np.uint64}


def sample(kind, shape=(5, 7, 6), seed=0, few=False):
    """Random values of `kind`; with `few`, drawn from a handful of values so that ties abound."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(kind)
    n = int(np.prod(shape))
    if dt.kind == "b":
        return rng.integers(0, 2, n).astype(bool).reshape(shape)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        if few:
            return rng.choice(np.array([info.min, 0, 1, info.max], dtype=dt), n).reshape(shape)
        return rng.integers(info.min, info.max, n, dtype=dt, endpoint=True).reshape(shape)
    if dt.kind == "f":
        if few:
            return rng.choice(np.array([-np.inf, -2.0, -0.0, 0.0, 3.0, np.inf], dtype=dt), n).reshape(shape)
        return rng.uniform(-4, 4, n).astype(dt).reshape(shape)
    part = "f4" if kind == "c8" else "f8"
    z = np.empty(shape, dt)
    z.real, z.imag = sample(part, shape, seed, few), sample(part, shape, seed + 1, few)
    return z


def axis_of(dim, ndim):
    if dim is None:
        return tuple(range(ndim))
    return tuple(d % ndim for d in (dim if isinstance(dim, tuple) else (dim,)))


def with_nans(x, seed, rate=0.05):
    """`x` with NaNs of assorted signs and payloads (quiet, signalling, negative) at random places."""
    x = x.copy()
    rng = np.random.default_rng(seed)
    u = UINT[x.dtype.str[1:]]
    bits = x.view(u)
    exp = {np.uint16: 0x7c00, np.uint32: 0x7f800000, np.uint64: 0x7ff0000000000000}[u]
    sign = {np.uint16: 0x8000, np.uint32: 0x80000000, np.uint64: 1 << 63}[u]
    pick = rng.random(x.shape) < rate
    payload = rng.integers(1, 256, x.shape).astype(u)
    bits[pick] = (u(exp) | payload | np.where(rng.random(x.shape) < 0.5, u(sign), u(0)))[pick]
    return x


def nan_aware(kind, counts):
    """A compare for min/max: NaN where NumPy has NaN, the canonical NaN where two or more elements
    met, equal values elsewhere (zero signs aside: the fold order decides them)."""
    def compare(got, want, where):
        assert got.dtype == want.dtype and got.shape == want.shape, where
        np.testing.assert_array_equal(got, want, err_msg=where)  # NaN equals NaN here
        if kind in CANONICAL_NAN and counts > 1:
            b = np.asarray(got).view(UINT[kind])[np.isnan(got)]
            assert (b == CANONICAL_NAN[kind]).all(), where
    return compare


# ---- against NumPy ----

@pytest.mark.parametrize("kind", ORDERED)
@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("name", ["min", "max"])
def test_min_max_against_numpy(kind, dim, name):
    x = sample(kind, seed=ORDERED.index(kind))
    axis = axis_of(dim, x.ndim)
    fn, ref = getattr(kol, name), getattr(np, name)
    # Distinct random values: unique extremes, so every bit is NumPy's.
    check_against_numpy(lambda a: fn(a, dim=dim), lambda v: ref(v, axis=axis), x)
    assert fn(x, dim=dim, keepdim=True).numpy().shape == ref(x, axis=axis, keepdims=True).shape
    if kind in CANONICAL_NAN:
        y = with_nans(sample(kind, seed=1, few=True), seed=2)
        counts = int(np.prod([x.shape[a] for a in axis]))
        check_against_numpy(lambda a: fn(a, dim=dim), lambda v: ref(v, axis=axis), y, nan_aware(kind, counts))


@pytest.mark.parametrize("kind", ORDERED)
@pytest.mark.parametrize("dim", [0, 1, -1])
@pytest.mark.parametrize("name", ["argmin", "argmax"])
def test_arg_against_numpy(kind, dim, name):
    # Few distinct values (ties everywhere), NaNs of every sign and payload, both zeros.
    x = sample(kind, seed=3, few=True)
    if kind in CANONICAL_NAN:
        x = with_nans(x, seed=4, rate=0.02)
    fn, ref = getattr(kol, name), getattr(np, name)
    check_against_numpy(lambda a: fn(a, dim=dim), lambda v: ref(v, axis=dim).astype(np.uint64), x)
    kept = fn(x, dim, keepdim=True).numpy()
    np.testing.assert_array_equal(kept, ref(x, axis=dim, keepdims=True))


@pytest.mark.parametrize("kind", ALL_KINDS)
@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("name", ["all", "any"])
def test_all_any_against_numpy(kind, dim, name):
    x = sample(kind, seed=5, few=True)
    if kind[0] in "iu":
        x = (x == 0).astype(kind)  # mostly ones, some zeros
    axis = axis_of(dim, x.ndim)
    fn, ref = getattr(kol, name), getattr(np, name)
    check_against_numpy(lambda a: fn(a, dim=dim), lambda v: ref(v, axis=axis), x)
    assert fn(x, dim=dim, keepdim=True).shape == ref(x, axis=axis, keepdims=True).shape


@pytest.mark.filterwarnings("ignore:invalid value encountered")
@pytest.mark.parametrize("seed", range(6))
def test_random_tile_cuts(seed):
    rng = np.random.default_rng(seed)
    shape = tuple(int(e) for e in rng.integers(1, 40, 3))
    blocks = tuple(int(rng.integers(1, e + 1)) for e in shape)
    kind = ["f2", "f4", "f8", "i4", "u8"][seed % 5]
    x = sample(kind, shape, seed, few=True)
    if kind in CANONICAL_NAN:
        x = with_nans(x, seed, rate=0.01)
    a = kol.compact(x, params={"block_shape": blocks})
    for dim in [0, 1, 2]:
        for name in ["argmin", "argmax"]:
            assert_same_bits(getattr(kol, name)(a, dim).numpy(), getattr(np, name)(x, axis=dim).astype(np.uint64),
                             f"{name} {dim} {blocks}")
    for dim in [None, 0, (1, 2), (0, 2)]:
        axis = axis_of(dim, 3)
        for name in ["min", "max"]:
            counts = int(np.prod([shape[d] for d in axis]))
            nan_aware(kind, counts)(getattr(kol, name)(a, dim).numpy(), getattr(np, name)(x, axis=axis), f"{name} {dim}")
        for name in ["all", "any"]:
            assert_same_bits(getattr(kol, name)(a, dim).numpy(), getattr(np, name)(x, axis=axis))


# ---- pinned cases ----

def bits_of(value, kind):
    return int(np.asarray(value, dtype=kind).view(UINT[kind]))


@pytest.mark.parametrize("kind", ["f2", "f4", "f8"])
def test_signed_zeros_and_nan_bits(kind):
    z = np.array([-0.0, 0.0], dtype=kind)
    later, earlier = (z[0], z[1]) if kind == "f2" else (z[1], z[0])
    for name in ["min", "max"]:
        fn = getattr(kol, name)
        assert bits_of(fn(z).numpy(), kind) == bits_of(later, kind)
        assert bits_of(fn(z[::-1].copy()).numpy(), kind) == bits_of(earlier, kind)
    u = UINT[kind]
    snan = {"f2": 0x7c01, "f4": 0x7f800001, "f8": 0x7ff0000000000001}[kind]
    neg = {"f2": 0xfe05, "f4": 0xffc00005, "f8": 0xfff8000000000005}[kind]
    x = np.array([snan, neg], dtype=u).view(kind)
    for name in ["min", "max"]:
        fn = getattr(kol, name)
        assert bits_of(fn(x).numpy(), kind) == CANONICAL_NAN[kind]
        assert bits_of(fn(np.append(np.ones(3, kind), x[:1])).numpy(), kind) == CANONICAL_NAN[kind]
        # One element per output keeps its bits, a signalling NaN too.
        np.testing.assert_array_equal(fn(x, dim=()).numpy().view(u), x.view(u))
        np.testing.assert_array_equal(fn(x.reshape(2, 1), dim=1).numpy().view(u), x.view(u))
    # The NaN with the lowest index wins argmin and argmax, over +inf and -inf too.
    y = np.array([np.inf, 1.0, np.nan, -np.inf, np.nan], dtype=kind)
    assert kol.argmax(y).numpy() == 2 and kol.argmin(y).numpy() == 2
    assert kol.argmax(np.array([5.0, 2.0, np.nan], dtype=kind)).numpy() == 2
    assert kol.argmin(np.array([-0.0, 0.0], dtype=kind)).numpy() == 0
    assert kol.argmax(np.array([0.0, -0.0], dtype=kind)).numpy() == 0


def test_half_precision_on_bit_patterns():
    # Every f16 pattern that is not NaN, shuffled: min, max and their indices match NumPy's on the bits.
    rng = np.random.default_rng(11)
    pats = np.arange(0x10000, dtype=np.uint16)
    pats = pats[(pats & 0x7fff) <= 0x7c00]
    pats = pats[pats != 0x8000]  # one zero only, so that the extremes of every row are unique
    x = rng.permutation(pats)[:63 * 1000].reshape(63, 1000).view(np.float16)
    for dim in [0, 1]:
        assert_same_bits(kol.max(x, dim).numpy().view(np.uint16), np.max(x, axis=dim).view(np.uint16))
        assert_same_bits(kol.min(x, dim).numpy().view(np.uint16), np.min(x, axis=dim).view(np.uint16))
        np.testing.assert_array_equal(kol.argmax(x, dim).numpy(), np.argmax(x, axis=dim))
        np.testing.assert_array_equal(kol.argmin(x, dim).numpy(), np.argmin(x, axis=dim))
        # The same order as the values widened to f32.
        np.testing.assert_array_equal(kol.argmax(x, dim).numpy(), kol.argmax(x.astype(np.float32), dim).numpy())
    sub = np.array([0x0000, 0x0001, 0x8001, 0x8000], dtype=np.uint16).view(np.float16)
    assert kol.argmax(sub).numpy() == 1 and kol.argmin(sub).numpy() == 2


def test_integer_extremes_and_ties():
    for kind in ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"]:
        info = np.iinfo(kind)
        x = np.array([1, info.max, info.min, info.max, info.min, 1], dtype=kind)
        assert kol.max(x).numpy() == info.max and kol.min(x).numpy() == info.min
        assert kol.argmax(x).numpy() == 1 and kol.argmin(x).numpy() == 2
    # The same bit patterns order differently as i64 and u64.
    s = np.array([2 ** 32, -(2 ** 32)], dtype=np.int64)
    assert kol.argmax(s).numpy() == 0 and kol.argmax(s.view(np.uint64)).numpy() == 1
    assert kol.argmax(np.array([2 ** 31 - 1, 2 ** 31], dtype=np.int64)).numpy() == 1
    t = np.zeros(17, dtype=np.int32)
    t[3] = t[16] = 9
    assert kol.argmax(t).numpy() == 3 and kol.argmax(np.repeat(t, 3)[::3]).numpy() == 3


# ---- faults mended: bool bytes other than 0 and 1 ----

def test_bool_bytes_other_than_one_are_true():
    x = np.array([[1, 2, 0], [4, 0x80, 0xff]], dtype=np.uint8).view(bool)
    # Byte arithmetic would give 2 AND 0x80 = 0 (false) for all over dim 0.
    for fn, dim, want in [(kol.all, 0, [True, True, False]), (kol.all, 1, [False, True]),
                          (kol.any, 0, [True, True, True]), (kol.min, 1, [False, True]),
                          (kol.max, 0, [True, True, True]), (kol.all, (), x.astype(np.uint8) != 0)]:
        got = fn(x, dim).numpy()
        np.testing.assert_array_equal(got, want)
        assert set(got.view(np.uint8).ravel().tolist()) <= {0, 1}
    assert kol.all(np.array([1, 2], dtype=np.uint8).view(bool)).numpy().view(np.uint8) == 1
    # 2 and 1 are equal values: the first true is the maximum.
    assert kol.argmax(np.array([0, 2, 1], dtype=np.uint8).view(bool)).numpy() == 1
    assert kol.argmin(np.array([3, 1, 0, 0], dtype=np.uint8).view(bool)).numpy() == 2


# ---- identities, refusals ----

def test_empty_reductions():
    e = np.zeros((0, 3), dtype=np.float32)
    np.testing.assert_array_equal(kol.all(e, dim=0).numpy(), [True] * 3)
    np.testing.assert_array_equal(kol.any(e, dim=0).numpy(), [False] * 3)
    assert kol.all(e).numpy() == np.True_ and kol.any(e).numpy() == np.False_
    assert kol.max(e, dim=1).shape == (0,) and kol.argmax(e, dim=1).shape == (0,)
    for call in [lambda: kol.max(e), lambda: kol.min(e, dim=0), lambda: kol.argmin(e, 0), lambda: kol.argmax(e, dim=0)]:
        with pytest.raises(RuntimeError, match=re.escape("reduction on empty dimension not supported")):
            call()


@pytest.mark.parametrize("call, exc, text", [
    (lambda: kol.min(np.zeros(2, np.complex64)), RuntimeError, "Op min does not support operands with dtypes [Complex<f32>]"),
    (lambda: kol.argmax(np.zeros(2, np.complex128)), RuntimeError,
     "Op argmax does not support operands with dtypes [Complex<f64>]"),
    (lambda: kol.all(np.zeros(2, dtype=[("a", "<i4")])), RuntimeError, "Op all does not support operands with dtypes"),
    (lambda: kol.argmax(np.zeros((2, 3))), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: kol.argmin(5), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda: kol.argmax(np.zeros((2, 3)), 2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: kol.max(np.zeros((2, 3)), (0, -2)), RuntimeError, "duplicate dim 0"),
    (lambda: kol.any(np.zeros(2), dim=[0]), TypeError, "expected an int, or a tuple of ints, got list"),
    (lambda: kol.argmax(np.zeros(2), keepdim=1), TypeError, "'int' object is not an instance of 'bool'"),
    (lambda: kol.min(np.zeros(2), 0, True), TypeError, "min() takes from 1 to 2 positional arguments but 3 were given"),
])
def test_errors(call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call()


def test_argmax_dim_is_one_int():
    with pytest.raises(TypeError) as info:
        kol.argmax(np.zeros(3), dim=(0,))
    assert "while processing 'dim'" in info.value.__notes__
    r = kol.argmax(np.array([1, 3, 2]))
    assert r.shape == () and r.dtype == "uint64" and r.numpy() == 1
    assert kol.argmax(np.array([1, 3, 2]), keepdim=True).shape == (1,)
    assert kol.argmin(np.zeros((2, 3, 4)), dim=-1).shape == (2, 3)
    assert kol.argmin(np.zeros((2, 3, 4)), dim=np.int64(1), keepdim=np.True_).shape == (2, 1, 4)
    assert kol.max(7).numpy() == 7 and kol.all(0.0).numpy() == np.False_


# ---- lazy chains, compressed inputs, methods ----

def test_lazy_chains_and_compressed_inputs():
    x = np.random.default_rng(3).uniform(-9, 9, (40, 30))
    c = kol.compact(x, params={"block_shape": (7, 4)})
    np.testing.assert_array_equal(kol.max(kol.sqrt(kol.absolute(c)), dim=0).numpy(), np.sqrt(np.abs(x)).max(0))
    np.testing.assert_array_equal(kol.argmin(kol.negative(c), 1).numpy(), np.argmin(-x, 1))
    np.testing.assert_array_equal(kol.any(kol.floor(c), dim=1).numpy(), np.floor(x).any(1))
    np.testing.assert_array_equal(c.cast("bool").all(dim=0).numpy(), x.astype(bool).all(0))
    row = kol.broadcast(kol.insert_dim(x[0], 0), (50, 30))
    np.testing.assert_array_equal(row.argmax(0).numpy(), np.zeros(30))
    # A reduction of a reduction, read in windows.
    inner = kol.max(kol.compact(x.reshape(8, 5, 30), params={"block_shape": (3, 2, 4)}), dim=1)
    np.testing.assert_array_equal(kol.argmax(inner, 1).numpy()[2:5], x.reshape(8, 5, 30).max(1).argmax(1)[2:5])
    np.testing.assert_array_equal(kol.min(c, 0).numpy((slice(3, 9),)), x.min(0)[3:9])


def test_methods_call_the_functions():
    x = np.array([[3.0, -1.0, 4.0], [1.0, 5.0, -9.0]])
    a = kol.asarray(x)
    np.testing.assert_array_equal(a.max().numpy(), x.max())
    np.testing.assert_array_equal(a.min(1, keepdim=True).numpy(), x.min(1, keepdims=True))
    np.testing.assert_array_equal(a.argmax(dim=1).numpy(), x.argmax(1))
    np.testing.assert_array_equal(a.argmin(0, keepdim=True).numpy(), x.argmin(0, keepdims=True))
    np.testing.assert_array_equal(a.all(dim=0).numpy(), x.all(0))
    np.testing.assert_array_equal(a.any().numpy(), x.any())
    assert "ArgMax" in repr(a.argmax(1)) and "Min" in repr(a.min())
    # all and any cast a non-bool operand to bool; a bool operand goes to the node as it is.
    assert "Cast" in repr(a.all()) and "Cast" not in repr(kol.any(x > 0))
