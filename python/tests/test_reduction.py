"""The accumulating reductions sum, mean, product, var and std, and their Array methods."""

import math
import re
from fractions import Fraction

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_against_numpy

KINDS = ["?", "u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8", "c8", "c16"]
INTS = {"?", "u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8"}
DIMS = [None, 0, -1, (0, 2), (2, 0), (1,), ()]
EPS = {"f2": 2.0 ** -11, "f4": 2.0 ** -24, "f8": 2.0 ** -53, "c8": 2.0 ** -24, "c16": 2.0 ** -53}


def sample(kind, shape=(5, 7, 6), seed=0):
    rng = np.random.default_rng(seed)
    dt = np.dtype(kind)
    n = math.prod(shape)
    if dt.kind == "b":
        return rng.integers(0, 2, n).astype(bool).reshape(shape)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        return rng.integers(info.min, info.max, n, dtype=dt, endpoint=True).reshape(shape)
    if dt.kind == "f":
        return rng.uniform(-4, 4, n).astype(dt).reshape(shape)
    part = "f4" if kind == "c8" else "f8"
    return (sample(part, shape, seed) + 1j * sample(part, shape, seed + 1)).astype(dt)


def axis_of(dim, ndim):
    """The dims as NumPy's axis tuple, made non-negative."""
    if dim is None:
        return tuple(range(ndim))
    return tuple(d % ndim for d in (dim if isinstance(dim, tuple) else (dim,)))


def sum_dtype(kind):
    return {"?": "u8"}.get(kind, "i8" if kind[0] == "i" else "u8" if kind[0] == "u" else kind)


def var_dtype(kind):
    return "f8" if kind in INTS else {"c8": "f4", "c16": "f8"}.get(kind, kind)


def exact_sum(x, axis):
    """Exact sums as Python ints or Fractions, keepdims-free, over `axis`."""
    obj = x.astype(object) if x.dtype.kind in "iub" else np.vectorize(Fraction, otypes=[object])(x)
    return np.sum(obj, axis=axis, dtype=object) if axis != () else obj


def float_bound_check(got, x, axis, kind, scale=1.0):
    """|got - exact| <= bound * sum |x| per output, bound covering lanes, splits and tiles."""
    count = math.prod(x.shape[a] for a in axis)
    eps = EPS[kind]
    bound = (256 + 2 * math.log2(max(count, 2))) * eps
    absx = np.abs(x.astype(np.complex128 if kind[0] == "c" else np.float64))
    mag = np.sum(absx, axis=axis) if axis != () else absx
    exact = exact_sum(x.real if kind[0] == "c" else x, axis)
    parts = [(np.real(got), exact)]
    if kind[0] == "c":
        parts.append((np.imag(got), exact_sum(x.imag, axis)))
    for g, e in parts:
        err = np.abs(np.asarray(g, dtype=np.float64) * 1.0 / scale - np.asarray(e, dtype=np.float64) / 1.0)
        assert np.all(err <= bound * np.asarray(mag) + 1e-300), (err.max(), bound)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dim", DIMS)
def test_sum_against_numpy(kind, dim):
    x = sample(kind)
    axis = axis_of(dim, x.ndim)

    if kind in INTS:
        def ref(v):
            return np.sum(v, axis=axis, dtype=sum_dtype(kind))
        check_against_numpy(lambda a: kol.sum(a, dim=dim), ref, x)
    else:
        def compare(got, want, where):
            assert got.dtype == np.dtype(kind) and got.shape == want.shape, where
            np.testing.assert_allclose(got, want, rtol=EPS[kind] * 300, atol=EPS[kind] * 300 * x.size, err_msg=where)
        check_against_numpy(lambda a: kol.sum(a, dim=dim), lambda v: np.sum(v.astype("c16" if kind[0] == "c" else "f8"),
                                                                               axis=axis).astype(kind), x, compare)
        float_bound_check(kol.sum(x, dim=dim).numpy(), x, axis, kind)
    kept = kol.sum(x, dim=dim, keepdim=True).numpy()
    assert kept.shape == np.sum(x, axis=axis, keepdims=True).shape


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dim", [None, 1, (0, 2), ()])
def test_mean_against_exact_sums(kind, dim):
    x = sample(kind)
    axis = axis_of(dim, x.ndim)
    count = math.prod(x.shape[a] for a in axis)
    got = kol.mean(x, dim=dim).numpy()
    if kind in INTS:
        # Exact sum, rounded once to f64, divided once: bit for bit.
        want = np.vectorize(lambda s: float(s) / float(count), otypes=[np.float64])(exact_sum(x, axis))
        assert_same_bits(got, np.asarray(want, dtype=np.float64).reshape(np.shape(got)))
        check_against_numpy(lambda a: kol.mean(a, dim=dim), lambda v: np.asarray(np.vectorize(
            lambda s: float(s) / float(count), otypes=[np.float64])(exact_sum(v, axis))).reshape(got.shape), x)
    else:
        assert got.dtype == np.dtype(kind)
        float_bound_check(got, x, axis, kind, scale=1.0 / count)
    assert kol.mean(x, dim=dim, keepdim=True).shape == np.mean(x.astype("c16" if kind[0] == "c" else "f8"), axis=axis,
                                                               keepdims=True).shape


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "?"])
@pytest.mark.parametrize("dim", [None, 0, (1, 2)])
def test_product_against_numpy(kind, dim):
    x = sample(kind, (4, 3, 5))
    if kind[0] == "f" or kind[0] == "c":
        x = (1 + x / 40).astype(kind)  # factors near 1: products of 60 of them stay normal
    axis = axis_of(dim, x.ndim)
    if kind in INTS:
        check_against_numpy(lambda a: kol.product(a, dim=dim), lambda v: np.prod(v, axis=axis, dtype=sum_dtype(kind)), x)
    else:
        wide = "c16" if kind[0] == "c" else "f8"
        want = np.prod(x.astype(wide), axis=axis)
        got = kol.product(x, dim=dim).numpy()
        assert got.dtype == np.dtype(kind)
        np.testing.assert_allclose(got, want, rtol=EPS[kind] * 64 * 4, atol=0)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dim", [None, 0, (0, 2)])
@pytest.mark.parametrize("ddof", [0.0, 1.0, 2.5])
def test_var_std_against_numpy(kind, dim, ddof):
    x = sample(kind)
    if kind in INTS and kind != "?":
        x = (x // (1 << max(0, 8 * x.dtype.itemsize - 20))).astype(kind)  # variances well inside f64
    axis = axis_of(dim, x.ndim)
    wide = x.astype("c16" if kind[0] == "c" else "f8")
    for fn, ref in ((kol.var, np.var), (kol.std, np.std)):
        got = fn(x, dim=dim, ddof=ddof).numpy()
        want = ref(wide, axis=axis, ddof=ddof)
        assert got.dtype == np.dtype(var_dtype(kind))
        rtol = 1e-12 if var_dtype(kind) == "f8" else 4 * EPS.get(var_dtype(kind), 0)
        np.testing.assert_allclose(got, want, rtol=rtol, atol=0)
        assert fn(x, dim=dim, ddof=ddof, keepdim=True).shape == ref(wide, axis=axis, keepdims=True).shape


@pytest.mark.parametrize("fn", [kol.var, kol.std])
def test_var_layouts_and_windows(fn):
    x = sample("f8", (9, 8, 7))
    check_against_numpy(lambda a: fn(a, dim=(0, 2), ddof=1.0), lambda v: fn(np.ascontiguousarray(v), dim=(0, 2), ddof=1.0).numpy(),
                        x, lambda g, w, where: np.testing.assert_allclose(g, w, rtol=1e-13, err_msg=where))


# ---- the fold order, modelled in Python floats (IEEE binary64, no fused operations) ----

# The models fold one tile. By default the tile follows the machine's caches; a read size of its
# own makes a vector of these tests one tile on any machine.
ONE_TILE = {"read_size": 1 << 20}

def model_pairwise(xs, lanes_n, split, start, scan, merge):
    if split and len(xs) > 2048:
        c = (len(xs) >> 1) & ~(lanes_n - 1)
        return merge(model_pairwise(xs[:c], lanes_n, split, start, scan, merge),
                     model_pairwise(xs[c:], lanes_n, split, start, scan, merge))
    lanes = [start(v) for v in xs[:lanes_n]]
    for g in range(lanes_n, len(xs), lanes_n):
        for j in range(lanes_n):
            lanes[j] = scan(lanes[j], xs[g + j])
    w = lanes_n // 2
    while w:
        for i in range(w):
            lanes[i] = merge(lanes[i], lanes[i + w])
        w //= 2
    return lanes[0]


def model_one_cell(xs, lanes_n, start, scan, merge):
    head = len(xs) & ~(lanes_n - 1)
    acc = model_pairwise(xs[:head], lanes_n, True, start, scan, merge) if head else start(xs[0])
    for v in xs[head if head else 1:]:
        acc = scan(acc, v)
    return acc


def welford(s, x):
    mean, m2, count = s
    count += 1
    d = x - mean
    new = mean + d / float(count)
    return (new, m2 + d * (x - new), count)


def chan(a, b):
    if a[2] == 0:
        return b
    if b[2] == 0:
        return a
    n = a[2] + b[2]
    d = b[0] - a[0]
    f = float(b[2]) / float(n)
    w = (float(a[2]) * float(b[2])) / float(n)
    return (a[0] + f * d, (a[1] + b[1]) + w * (d * d), n)


@pytest.mark.parametrize("n", [1, 15, 16, 17, 40, 2049, 2064, 4112, 5000])
@pytest.mark.parametrize("strided", [False, True])
def test_fold_order_is_bit_exact(n, strided):
    rng = np.random.default_rng(n)
    xs = rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)
    a = np.repeat(xs, 2)[::2] if strided else xs
    assert n == 1 or a.flags.c_contiguous != strided
    a = kol.asarray(a, params=ONE_TILE)
    total = model_one_cell(list(map(float, xs)), 16, lambda v: v, lambda s, v: s + v, lambda p, q: p + q)
    assert_same_bits(kol.sum(a).numpy(), np.float64(total))
    state = model_one_cell(list(map(float, xs)), 16 if strided else 8, lambda v: welford((0.0, 0.0, 0), v), welford, chan)
    assert_same_bits(kol.var(a).numpy(), np.float64(state[1] / float(n)))
    assert_same_bits(kol.var(a, ddof=1.0).numpy(), np.float64(state[1] / (float(n) - 1.0)) if n > 1 else np.float64(math.nan))


def test_f32_sum_lane_count_depends_on_layout():
    v = np.zeros(64, dtype=np.float32)
    v[0], v[16], v[48] = 2.0 ** 24, 1, 1
    assert kol.sum(kol.asarray(v, params=ONE_TILE)).numpy() == 2.0 ** 24 + 2
    assert kol.sum(kol.asarray(np.repeat(v, 2)[::2], params=ONE_TILE)).numpy() == 2.0 ** 24


# ---- faults mended: means that do not lose their value ----

def test_mean_of_many_halves_divides_in_single_precision():
    assert kol.mean(np.ones(70000, dtype=np.float16)).numpy() == np.float16(1.0)
    assert kol.mean(np.ones(70000, dtype=np.float16)).dtype == "float16"


def test_mean_of_integers_does_not_wrap():
    big = np.full(4, 2 ** 62, dtype=np.int64)
    assert kol.mean(big).numpy() == 2.0 ** 62
    top = np.full(3, 2 ** 64 - 1, dtype=np.uint64)
    assert kol.mean(top).numpy() == float(2 ** 64 - 1)
    assert kol.sum(big).numpy() == 0  # the sum keeps its wrapping 64-bit result


def test_complex_mean_divides_each_component():
    x = np.array([5e307 - 5e307j, 5e307 - 5e307j])
    assert kol.mean(x).numpy() == x[0]
    assert kol.mean(np.array([complex(1, math.inf)])).numpy() == complex(1, math.inf)


# ---- identities, edge cases ----

def test_empty_reductions():
    e = np.zeros((0, 3), dtype=np.complex128)
    s = kol.sum(e, dim=0).numpy()
    assert s.shape == (3,) and all(math.copysign(1, z.real) == -1 and math.copysign(1, z.imag) == 1 for z in s)
    assert kol.product(np.zeros((0, 2), dtype=np.int8), dim=0).numpy().tolist() == [1, 1]
    assert math.copysign(1, kol.sum(np.zeros(0, dtype=np.float32)).numpy()) == -1
    assert kol.mean(np.zeros((0, 2)), dim=1).shape == (0,)
    assert kol.mean(np.zeros((0, 2)), dim=()).shape == (0, 2)
    with pytest.raises(RuntimeError, match=re.escape("reduction on empty dimension not supported")):
        kol.mean(np.zeros((0, 2)), dim=0)
    with pytest.raises(RuntimeError, match=re.escape("reduction on empty dimension not supported")):
        kol.std(np.zeros((2, 0)))


def test_scalars_and_empty_dim_tuple():
    r = kol.sum(5)
    assert r.shape == () and r.dtype == "int64" and r.numpy() == 5
    assert kol.mean(True).numpy() == 1.0
    x = np.array([[1, 2], [3, 4]], dtype=np.int32)
    assert kol.sum(x, dim=()).numpy().dtype == np.int64
    np.testing.assert_array_equal(kol.mean(x, dim=()).numpy(), x.astype(float))
    np.testing.assert_array_equal(kol.var(x.astype(float), dim=()).numpy(), np.zeros((2, 2)))
    assert np.isnan(kol.var(x.astype(float), dim=(), ddof=1.0).numpy()).all()
    assert kol.sum(x, keepdim=True).shape == (1, 1)
    assert kol.sum(np.zeros((2, 3, 4)), dim=(2, 0), keepdim=True).shape == (1, 3, 1)


def test_nan_and_inf_propagate():
    assert np.isnan(kol.sum(np.array([1.0, np.nan])).numpy())
    assert np.isnan(kol.var(np.array([1.0, np.inf])).numpy())
    assert kol.product(np.array([np.inf, 2.0], dtype=np.float32)).numpy() == np.inf


# ---- errors ----

@pytest.mark.parametrize("call, exc, text", [
    (lambda: kol.sum(np.zeros((2, 3)), dim=2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda: kol.sum(np.zeros((2, 3, 4)), dim=-4), ValueError, "dim -4 is out of bounds for array of dimension 3"),
    (lambda: kol.sum(5, dim=0), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: kol.sum(np.zeros((2, 3)), dim=(0, -2)), RuntimeError, "duplicate dim 0"),
    (lambda: kol.mean(np.zeros((2, 3)), dim=(0, 0, 5)), ValueError, "dim 5 is out of bounds for array of dimension 2"),
    (lambda: kol.sum(np.zeros(2), dim=(0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda: kol.sum(np.zeros(2), dim=[0]), TypeError, "expected an int, or a tuple of ints, got list"),
    (lambda: kol.var(np.zeros(2), dim=1.5), TypeError, "expected an int, or a tuple of ints, got float"),
    (lambda: kol.sum(np.zeros(2), keepdim=1), TypeError, "'int' object is not an instance of 'bool'"),
    (lambda: kol.sum(np.zeros(2), keepdim=None), TypeError, "'None' is not an instance of 'bool'"),
    (lambda: kol.product(np.zeros(2, dtype=bool)), RuntimeError, "Op product does not support operands with dtypes [bool]"),
    (lambda: kol.sum(np.zeros(2, dtype=[("a", "<i4")])), RuntimeError, "Op sum does not support operands with dtypes"),
    (lambda: kol.sum(np.zeros(2), 0, True), TypeError, "sum() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: kol.std(np.zeros(2), ddof=None), TypeError, "must be real number"),
])
def test_errors(call, exc, text):
    with pytest.raises(exc, match=re.escape(text)):
        call()


def test_argument_errors_carry_a_note_and_come_first():
    with pytest.raises(TypeError) as info:
        kol.var(object(), dim="x")
    assert "while processing 'dim'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        kol.var(np.zeros(2), ddof="x")
    assert "while processing 'ddof'" in info.value.__notes__
    assert kol.var(np.array([1.0, 3.0]), ddof=1).numpy() == 2.0
    assert kol.sum(np.ones((2, 3)), dim=np.int64(1), keepdim=np.True_).shape == (2, 1)


# ---- lazy chains and compressed inputs ----

def test_reductions_of_lazy_chains():
    x = np.random.default_rng(3).uniform(0, 9, (40, 30))
    c = kol.compact(x, params={"block_shape": (7, 4)})
    np.testing.assert_allclose(kol.sum(kol.sqrt(c), dim=0).numpy(), np.sqrt(x).sum(0), rtol=1e-13)
    np.testing.assert_allclose(c.cast("f4").mean(dim=1).numpy(), x.astype(np.float32).mean(1), rtol=1e-5)
    row = kol.broadcast(kol.insert_dim(x[0], 0), (50, 30))
    np.testing.assert_allclose(row.sum(dim=0).numpy(), 50 * x[0], rtol=1e-13)
    np.testing.assert_allclose(kol.std(kol.sqrt(c), dim=(0, 1), ddof=1.0).numpy(), np.sqrt(x).std(ddof=1), rtol=1e-12)
    # A reduction of a reduction, read in windows.
    inner = kol.sum(kol.compact(x.reshape(8, 5, 30), params={"block_shape": (3, 2, 4)}), dim=1)
    np.testing.assert_allclose(kol.mean(inner, dim=1).numpy()[2:5], x.reshape(8, 5, 30).sum(1).mean(1)[2:5], rtol=1e-13)


def test_broadcast_reduction_in_a_chain():
    # Every piece of the outer read needs the column means again; within one read they are
    # reduced once and shared, through whole reads, windows, reductions and compaction alike.
    x = np.random.default_rng(5).uniform(-3, 3, (300, 70))
    want = x - x.mean(0)
    c = kol.compact(x, params={"block_shape": (16, 8), "read_size": (1024, 4096)})
    for a in (kol.asarray(x), c):
        d = a - a.mean(dim=0)
        np.testing.assert_allclose(d.numpy(), want, rtol=1e-12, atol=1e-13)
        np.testing.assert_allclose(d.numpy((slice(5, 250), slice(3, 60))), want[5:250, 3:60], rtol=1e-12, atol=1e-13)
        np.testing.assert_allclose(kol.sum(d * d, dim=0).numpy(), (want * want).sum(0), rtol=1e-12)
        np.testing.assert_allclose(kol.compact(d).numpy(), want, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("kind", ["i2", "u4", "f4", "f8", "c16"])
def test_compressed_small_blocks_windows(kind):
    x = sample(kind, (11, 13, 9), seed=7)
    a = kol.compact(x, params={"block_shape": (2, 3, 2)})
    wide = "c16" if kind[0] == "c" else "f8"
    for dim in [(0,), (1,), (2,), (0, 2), None]:
        axis = axis_of(dim, 3)
        got = kol.mean(a, dim=dim)
        want = np.mean(x.astype(wide), axis=axis)
        tol = dict(rtol=1e-5, atol=1e-6) if kind == "f4" else dict(rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(got.numpy(), want, **tol)
        if got.ndim:
            window = tuple(slice(1, e) for e in got.shape)
            np.testing.assert_allclose(got.numpy(window), want[window], **tol)


def test_methods_call_the_functions():
    x = np.arange(1, 13, dtype=np.float64).reshape(3, 4)
    a = kol.asarray(x)
    np.testing.assert_array_equal(a.sum(dim=0).numpy(), x.sum(0))
    np.testing.assert_array_equal(a.mean(1, keepdim=True).numpy(), x.mean(1, keepdims=True))
    np.testing.assert_array_equal(a.prod().numpy(), x.prod())
    np.testing.assert_allclose(a.var(ddof=1.0).numpy(), x.var(ddof=1))
    np.testing.assert_allclose(a.std(dim=(0, 1)).numpy(), x.std())
    assert "Sum" in repr(a.sum())
    with pytest.raises(TypeError):
        a.sum(0, True)


def test_large_output_read_in_pieces():
    # 400000 outputs of 8 bytes exceed one read: numpy() reads the node piece by piece, and each
    # piece reduces its own rows again.
    x = np.arange(1_200_000, dtype=np.int32).reshape(400_000, 3) % 1000 - 500
    a = kol.compact(x, params={"block_shape": (4096, 3), "read_size": (32768, 131072)})
    np.testing.assert_array_equal(kol.sum(a, dim=1).numpy(), x.sum(1, dtype=np.int64))
    np.testing.assert_array_equal(kol.mean(a, dim=1).numpy()[123_456:123_460], x.mean(1)[123_456:123_460])


def test_fold_order_across_tiles_is_bit_exact():
    # Blocks of 100 elements read one per tile: each tile is one contiguous run, the first written
    # over its state, every later one merged into what the state holds (stored state first).
    rng = np.random.default_rng(11)
    xs = np.arange(1000) * 0.37 + rng.standard_normal(1000) * 10.0 ** rng.integers(-3, 4, 1000)
    a = kol.compact(xs, params={"block_shape": (100,), "read_size": (800, 800)})
    total = state = None
    for k in range(0, 1000, 100):
        part = list(map(float, xs[k:k + 100]))
        t = model_one_cell(part, 16, lambda v: v, lambda s, v: s + v, lambda p, q: p + q)
        s = model_one_cell(part, 8, lambda v: welford((0.0, 0.0, 0), v), welford, chan)
        total = t if total is None else total + t
        state = s if state is None else chan(state, s)
    assert_same_bits(kol.sum(a).numpy(), np.float64(total))
    assert_same_bits(kol.var(a).numpy(), np.float64(state[1] / 1000.0))
