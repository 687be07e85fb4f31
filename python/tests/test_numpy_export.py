"""numpy(), indexing, out=, plain(), item() and NumPy's array protocol of kol.Array, with NumPy as the
oracle."""
import re
import sys
import threading
import time
import zlib

import numpy as np
import pytest

import kol


def compact(x, **kw):
    return kol.compact(np.asarray(x), **kw)


def asarray(x, **kw):
    return kol.asarray(x, **kw)


MAKERS = [pytest.param(compact, id="compact"), pytest.param(asarray, id="asarray")]


def random_array(rng, shape, dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, size=shape).astype(bool)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    if dtype.kind == "c":
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)
    # Few distinct values so that the data compresses, with special values mixed in.
    x = rng.integers(-8, 8, size=shape).astype(dtype) / 4
    if x.size:
        x.flat[0] = np.nan
    return x


def random_index(rng, shape):
    """A valid basic index: ints, step-1 slices with start < size, at most one ellipsis."""
    items = []
    for size in shape:
        kind = rng.integers(0, 4)
        if kind == 0:
            items.append(int(rng.integers(-size, size)))
        elif kind == 1:
            items.append(slice(None))
        else:
            start = int(rng.integers(0, size))
            stop = int(rng.integers(start, size + 1))
            if rng.integers(0, 2):
                start -= size
            if rng.integers(0, 3) == 0:
                stop = None
            elif rng.integers(0, 2) and stop < size:
                stop -= size
            items.append(slice(start, stop))
    # Trailing items may be left out; a run of full slices may become one ellipsis.
    if items and rng.integers(0, 3) == 0:
        items = items[: int(rng.integers(0, len(items) + 1))]
    if rng.integers(0, 3) == 0:
        lo = int(rng.integers(0, len(items) + 1))
        hi = int(rng.integers(lo, len(items) + 1))
        if (hi > lo or lo == len(items)) and all(i == slice(None) for i in items[lo:hi]):
            items[lo:hi] = [Ellipsis]
    if len(items) == 1 and rng.integers(0, 2):
        return items[0]
    return tuple(items)


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("dtype", ["i1", "u2", "i4", "u8", "f2", "f4", "f8", "c8", "c16", "?"])
def test_random_indexing_matches_numpy(make, dtype):
    rng = np.random.default_rng(zlib.crc32(dtype.encode()))
    for ndim in range(0, 5):
        shape = tuple(int(e) for e in rng.integers(1, 7, size=ndim))
        x = random_array(rng, shape, dtype)
        a = make(x)
        np.testing.assert_array_equal(a.numpy(), x)
        for _ in range(12):
            idx = random_index(rng, shape)
            want = x[idx]
            got = a[idx]
            assert isinstance(got, np.ndarray), idx
            assert got.shape == want.shape and got.dtype == want.dtype, idx
            np.testing.assert_array_equal(got, want, err_msg=repr(idx))
            np.testing.assert_array_equal(a.numpy(idx), want, err_msg=repr(idx))
            np.testing.assert_array_equal(a.numpy(index=idx), want, err_msg=repr(idx))


@pytest.mark.parametrize("make", MAKERS)
def test_high_rank_and_large_reads(make):
    rng = np.random.default_rng(5)
    x = random_array(rng, (2, 3, 1, 2, 3, 2, 1, 2), "i2")
    a = make(x)
    np.testing.assert_array_equal(a.numpy(), x)
    np.testing.assert_array_equal(a[1, ..., 0, 1], x[1, ..., 0, 1])
    # Large enough to be read piece by piece.
    y = np.repeat(np.arange(300, dtype=np.float64), 3000).reshape(300, 3000)
    b = make(y)
    np.testing.assert_array_equal(b.numpy(), y)
    np.testing.assert_array_equal(b[7:290, 5:2999], y[7:290, 5:2999])
    np.testing.assert_array_equal(b[..., 17], y[..., 17])


def test_whole_array_forms_and_empty_arrays():
    x = np.arange(12).reshape(3, 4)
    a = compact(x)
    for got in (a.numpy(), a[...], a[()], a.numpy(None), a.numpy(Ellipsis)):
        np.testing.assert_array_equal(got, x)
    for shape in [(0,), (3, 0), (0, 4, 2)]:
        e = compact(np.zeros(shape, dtype=np.int32))
        got = e.numpy()
        assert got.shape == shape and got.dtype == np.int32
        assert e[...].shape == shape
    assert a[1:1].shape == (0, 4)
    assert a[:, 2:2].shape == (3, 0)


def test_index_result_shapes():
    a = compact(np.arange(12.0).reshape(3, 4))
    assert a[1].shape == (4,)
    assert a[-1, 1:3].shape == (2,)
    assert a[..., 0].shape == (3,)
    assert a[1:1].shape == (0, 4)
    assert a[np.int64(2), np.uint8(1)].shape == ()  # the index protocol
    assert a[2, np.int32(1)] == 9.0


@pytest.mark.parametrize(
    "index, exc, text",
    [
        (3, IndexError, "index 3 is out of bounds for dim 0 with size 3"),
        (-4, IndexError, "index -4 is out of bounds for dim 0 with size 3"),
        ((0, 4), IndexError, "index 4 is out of bounds for dim 1 with size 4"),
        (slice(3, None), IndexError, "slice start 3 is out of bounds for dim 0 with size 3"),
        (slice(-4, None), IndexError, "slice start -4 is out of bounds for dim 0 with size 3"),
        (slice(0, 5), IndexError, "slice stop 5 is out of bounds for dim 0 with size 3"),
        (slice(0, -4), IndexError, "slice stop -4 is out of bounds for dim 0 with size 3"),
        (slice(2, 1), IndexError, "slice start 2 must be <= stop 1 for dim 0"),
        ((0, slice(3, -2)), IndexError, "slice start 3 must be <= stop -2 for dim 1"),
        (slice(None, None, 2), ValueError, "slice step must be 1"),
        (slice(None, None, -1), ValueError, "slice step must be 1"),
        ((0, 0, 0), IndexError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
        ((0,) * 9, IndexError, "too many indices for array: array is 2-dimensional, but 9 were indexed"),
        ((Ellipsis, Ellipsis), IndexError, "an index can only have a single ellipsis ('...')"),
        ([0, 1], TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (None, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (1.0, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (2**64, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        ((0, "a"), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        # Bools are no integers here: NumPy reads them as masks that add a dim.
        (True, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (False, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (np.True_, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        (np.bool_(False), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        ((True, False), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        ((1, np.True_), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
        ((Ellipsis, False), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    ],
)
def test_index_refusals(index, exc, text):
    a = compact(np.arange(12.0).reshape(3, 4))
    with pytest.raises(exc, match=re.escape(text)):
        a[index]
    if index is not None:  # numpy(None) means no index
        with pytest.raises(exc, match=re.escape(text)):
            a.numpy(index)
        with pytest.raises(exc, match=re.escape(text)):
            a.numpy(index=index)


def test_zero_step_is_pythons_error_and_empty_dims_refuse_slices():
    a = compact(np.zeros((0, 3)))
    with pytest.raises(IndexError, match=re.escape("slice start 0 is out of bounds for dim 0 with size 0")):
        a[:]
    assert a[...].shape == (0, 3)
    with pytest.raises(ValueError):
        compact(np.zeros(3))[::0]


# ---- out= ----


def out_layouts(shape, dtype):
    """Writable destinations of `shape`: C order, Fortran order and a strided view."""
    big = np.zeros(tuple(2 * e for e in shape), dtype=dtype)
    return {
        "c": np.empty(shape, dtype=dtype),
        "f": np.empty(shape, dtype=dtype, order="F"),
        "strided": big[tuple(slice(None, None, 2) for _ in shape)],
        "offset": big[tuple(slice(1, 1 + e) for e in shape)],
    }


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("layout", ["c", "f", "strided", "offset"])
def test_out_layouts(make, layout):
    rng = np.random.default_rng(11)
    x = random_array(rng, (5, 6, 7), "i4")
    a = make(x)
    for idx in [(), (slice(1, 4), 2), (Ellipsis, slice(2, 7)), (4, 5)]:
        want = x[idx]
        out = out_layouts(want.shape, "i4")[layout]
        res = a.numpy(idx, out=out)
        assert res is out
        np.testing.assert_array_equal(out, want)


def test_out_into_a_sparse_column_view():
    x = np.arange(12, dtype=np.float64).reshape(3, 4)
    big = np.zeros((3, 8))
    out = big[:, ::2]
    assert compact(x).numpy(out=out) is out
    np.testing.assert_array_equal(big[:, ::2], x)
    np.testing.assert_array_equal(big[:, 1::2], 0)


def _unaligned_f64(n):
    raw = np.zeros(8 * n + 8, dtype=np.uint8)
    return raw[1:1 + 8 * n].view(np.float64)


def _zero_stride(shape):
    return np.lib.stride_tricks.as_strided(np.zeros(shape[-1]), shape=shape, strides=(0, 8), writeable=True)


def _odd_stride(n):
    raw = np.zeros(2 * n + 2)
    return np.lib.stride_tricks.as_strided(raw, shape=(n,), strides=(12,), writeable=True)


def _read_only(shape):
    out = np.zeros(shape)
    out.flags.writeable = False
    return out


@pytest.mark.parametrize(
    "x, make_out, text",
    [
        (np.zeros((3, 4), np.int32), lambda: np.zeros((3, 4)), "out has dtype float64, expected int32"),
        (np.zeros((3, 4)), lambda: np.zeros((3, 5)), "out has shape [3, 5], expected [3, 4]"),
        (np.zeros((3, 4)), lambda: np.zeros(12), "out has shape [12], expected [3, 4]"),
        (np.zeros((3, 4)), lambda: _read_only((3, 4)), "out is not writeable"),
        (np.zeros(4), lambda: _unaligned_f64(4), "out array is not aligned to 8 bytes"),
        (np.zeros((3, 4)), lambda: np.zeros((3, 4))[::-1], "out array has a negative stride -32 on dim 0, unsupported"),
        (np.zeros((3, 4)), lambda: np.zeros((3, 4))[:, ::-1], "out array has a negative stride -8 on dim 1, unsupported"),
        (np.zeros((3, 4)), lambda: _zero_stride((3, 4)),
         "out has a zero stride on dim 0, broadcast views cannot be written into"),
        (np.zeros(5), lambda: _odd_stride(5),
         "out has stride 12 on dim 0, which is not a multiple of the dtype alignment 8"),
    ],
)
def test_out_refusals(x, make_out, text):
    a = compact(x)
    out = make_out()
    before = out.copy()
    with pytest.raises(ValueError, match=re.escape(text)):
        a.numpy(out=out)
    np.testing.assert_array_equal(out, before)


def test_out_checks_skip_unit_and_empty_extents():
    x = np.arange(4.0).reshape(1, 4)
    # Negative, zero and odd strides on dims of extent 1 are never used.
    out = np.zeros((1, 4))[::-1]
    np.testing.assert_array_equal(compact(x).numpy(out=out), x)
    out = np.lib.stride_tricks.as_strided(np.zeros(4), shape=(1, 4), strides=(0, 8), writeable=True)
    np.testing.assert_array_equal(compact(x).numpy(out=out), x)
    # A zero extent skips the alignment and stride checks; nothing is read.
    a = compact(np.zeros((3, 4)))
    empty = _unaligned_f64(0).reshape(0, 4)[::-1]
    assert a.numpy(slice(1, 1), out=empty) is empty


def test_out_must_be_a_numpy_array():
    a = compact(np.zeros(3))
    with pytest.raises(TypeError, match="out"):
        a.numpy(out=[0.0, 0.0, 0.0])
    with pytest.raises(TypeError):
        a.numpy(None, None)  # `out` is keyword-only
    np.testing.assert_array_equal(a.numpy(out=None), np.zeros(3))


@pytest.mark.parametrize(
    "src, dst",
    [
        (np.s_[0:9], np.s_[1:10]),  # destination just after what is read
        (np.s_[1:10], np.s_[0:9]),  # destination just before
        (np.s_[0:10], np.s_[0:10]),  # the very same memory
        (np.s_[0:10:2], np.s_[1:6]),  # strided source interleaved with the destination
        (np.s_[1:11], np.s_[0:20:2]),  # a naive forward copy reads elements it already wrote
    ],
)
def test_out_overlapping_the_wrapped_input(src, dst):
    base = np.arange(20, dtype=np.int64)
    wrapped = base[src]
    want = wrapped.copy()
    a = asarray(wrapped)
    out = base[dst]
    assert a.numpy(out=out) is out
    np.testing.assert_array_equal(out, want)


def test_out_overlapping_2d_transposed_region():
    x = np.arange(36, dtype=np.float64).reshape(6, 6)
    a = asarray(x[:5, :5])
    want = x[1:4, :5].copy()
    out = x[:3, 1:6]  # shifted by one column and one row against what is read
    a.numpy(np.s_[1:4], out=out)
    np.testing.assert_array_equal(out, want)


# ---- memory order of fresh results ----


def test_fresh_result_follows_storage_layout_order():
    x = np.asfortranarray(np.arange(24, dtype=np.int16).reshape(2, 3, 4))
    a = asarray(x)
    got = a.numpy()
    np.testing.assert_array_equal(got, x)
    assert got.flags.f_contiguous and not got.flags.c_contiguous
    sub = a[:, 1]
    np.testing.assert_array_equal(sub, x[:, 1])
    assert sub.strides[0] < sub.strides[1]
    assert compact(x).numpy().flags.c_contiguous


# ---- item() and plain() ----


NUMPY_2 = int(np.__version__.split(".")[0]) >= 2


@pytest.mark.parametrize("make", [
    pytest.param(lambda: kol.asarray(np.array(-3, dtype=np.int16)), id="0-d"),
    pytest.param(lambda: kol.compact(np.array(2.5, dtype=np.float32)), id="0-d compact"),
    pytest.param(lambda: kol.compact(np.zeros((0, 3), dtype=np.uint8)), id="empty"),
    pytest.param(lambda: kol.compact(np.arange(6000, dtype=np.int32).reshape(60, 100),
                                     params={"block_shape": (16, 32)}), id="compressed"),
    pytest.param(lambda: kol.compact(np.arange(24.0).reshape(2, 3, 4)).T + 1, id="lazy"),
])
def test_numpy_array_protocol_reads_as_numpy_does(make):
    a = make()
    want = a.numpy()
    for got in (np.asarray(a), np.array(a), np.asanyarray(a), a.__array__(), a.__array__(None, True)):
        assert type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)
    for dtype in (np.float64, "i1", np.complex64, want.dtype):
        got = np.asarray(a, dtype=dtype)
        assert got.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(got, want.astype(dtype))
        assert a.__array__(dtype).dtype == np.dtype(dtype)
    if a.ndim > 0:  # NumPy itself cannot pack 0-d array-likes held in a list
        assert np.array([a, a]).shape == (2, *want.shape)
    # A read always makes a new array: a copy can never be avoided.
    with pytest.raises(ValueError, match="Unable to avoid copy while creating an array as requested"):
        a.__array__(copy=False)
    if NUMPY_2:
        with pytest.raises(ValueError, match="Unable to avoid copy"):
            np.asarray(a, copy=False)
        assert np.asarray(a, copy=True).shape == want.shape


def test_item():
    assert asarray(np.int32(7)).item() == 7 and type(asarray(np.int32(7)).item()) is int
    assert type(compact(np.float64(2.5)).item()) is float
    assert compact(np.complex64(1 + 2j)).item() == 1 + 2j
    assert compact(np.bool_(True)).item() is True
    with pytest.raises(ValueError, match=re.escape(
            "item() requires a zero-dimensional array, got an array with ndim 1")):
        compact(np.zeros(1)).item()


def test_plain():
    x = np.arange(24.0).reshape(2, 3, 4)
    a = compact(x)
    p = a.plain()
    assert isinstance(p, kol.Array) and "Plain" in repr(p)
    np.testing.assert_array_equal(p.numpy(), x)
    q = a.plain(np.s_[1, :, 2])
    np.testing.assert_array_equal(q.numpy(), x[1, :, 2])
    z = a.plain((0, 0, 0))
    assert z.shape == () and z.item() == 0.0


# ---- concurrency ----


class Spinner:
    """A thread that counts while it holds the interpreter. With forced switches turned off it can
    only run while the main thread is detached (or blocked), so a count that moves across a call
    proves that the call detached, and one that never moves over many calls that it stayed attached."""

    def __enter__(self):
        self.count = 0
        self.done = threading.Event()
        self.old = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self.thread = threading.Thread(target=self._spin)
        self.thread.start()
        return self

    def _spin(self):
        while not self.done.is_set():
            self.count += 1
            time.sleep(0)  # yields the interpreter

    def __exit__(self, *exc):
        self.done.set()
        sys.setswitchinterval(self.old)
        self.thread.join()

    def advances_during(self, f, tries):
        for _ in range(tries):
            before = self.count
            f()
            if self.count != before:
                return True
        return False


def test_large_read_releases_the_interpreter():
    x = np.repeat(np.arange(64, dtype=np.float64), 1 << 16)  # 32 MiB, compresses well
    a = compact(x)
    with Spinner() as spin:
        assert spin.advances_during(a.numpy, tries=50)
    np.testing.assert_array_equal(a.numpy(), x)


def test_small_direct_and_empty_reads_stay_attached():
    x = np.arange(512, dtype=np.float64)  # 4096 bytes: the largest read that stays attached
    a = asarray(x)
    c = compact(np.zeros((4, 0)))
    with Spinner() as spin:
        assert not spin.advances_during(a.numpy, tries=300)
        assert not spin.advances_during(lambda: a[3:9], tries=300)
        assert not spin.advances_during(c.numpy, tries=300)
    np.testing.assert_array_equal(a.numpy(), x)


@pytest.mark.parametrize("make", MAKERS)
def test_concurrent_reads_share_one_cached_context(make):
    x = np.repeat(np.arange(256, dtype=np.int32), 4096).reshape(256, 4096)
    a = make(x)
    errors = []
    barrier = threading.Barrier(4)

    def reader(k):
        try:
            barrier.wait()
            for i in range(5):
                lo = (k * 37 + i * 11) % 200
                np.testing.assert_array_equal(a[lo:lo + 50], x[lo:lo + 50])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert kol._diagnostics(a, "cached_read_contexts") == 1


def test_struct_dtype_reads_and_out():
    dt = np.dtype([("a", "<i4"), ("b", "<f8")], align=True)
    x = np.zeros((4, 3), dt)
    x["a"] = np.arange(12).reshape(4, 3)
    x["b"] = np.arange(12).reshape(4, 3) / 2
    a = compact(x)
    np.testing.assert_array_equal(a[1:3, 2], x[1:3, 2])
    out = np.zeros((2, 3), dt)
    assert a.numpy(np.s_[2:], out=out) is out
    np.testing.assert_array_equal(out, x[2:])
    with pytest.raises(ValueError, match=re.escape("out has dtype")):
        a.numpy(out=np.zeros((4, 3), np.float64))
