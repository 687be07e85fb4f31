import gc
import inspect
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest

import kol
from kol_build import SANITIZER

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
          "float16", "float32", "float64", "complex64", "complex128", "bool"]

MAKERS = {"compact": kol.compact, "asarray": kol.asarray}


def sample(dtype, shape=(5, 7), seed=0):
    """Every bit pattern counts (NaN payloads, signed zeros); bools are 0 or 1."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    n = int(np.prod(shape))
    if dtype == np.bool_:
        return rng.integers(0, 2, n).astype(bool).reshape(shape)
    raw = rng.integers(0, 256, n * dtype.itemsize, dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


def assert_same(result, expected):
    """`result` (a NumPy array read back) holds exactly the elements of `expected`."""
    expected = np.asarray(expected)
    native = expected.dtype.newbyteorder("=")  # kol keeps every element in native order
    assert result.dtype == native
    assert result.shape == expected.shape
    if expected.dtype != native:
        # A converting copy leaves struct padding undefined: compare values, field by field.
        expected = expected.astype(native)
        for field in native.names or [None]:
            pick = (lambda v: v) if field is None else (lambda v: v[field])
            assert np.ascontiguousarray(pick(result)).tobytes() == np.ascontiguousarray(pick(expected)).tobytes()
        return
    assert np.ascontiguousarray(result).tobytes() == np.ascontiguousarray(expected).tobytes()


@pytest.fixture(params=sorted(MAKERS))
def make(request):
    return MAKERS[request.param]


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_element_type_round_trips(make, dtype):
    x = sample(dtype)
    a = make(x)
    assert isinstance(a, kol.Array)
    assert a.shape == x.shape and a.dtype == x.dtype
    assert_same(a.numpy(), x)


class NdarraySub(np.ndarray):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class ComplexSub(complex):
    pass


def _layouts():
    base = sample("float64", (6, 8), seed=1)
    counts = np.arange(48.0).reshape(6, 8) - 20
    buf = np.frombuffer(b"\0" + sample("int32", (24,), seed=2).tobytes(), dtype=np.int32, offset=1)
    return {
        "fortran": np.asfortranarray(base),
        "transposed": base.T,
        "strided": base[::2, 1::3],
        "broadcast": np.broadcast_to(np.arange(5, dtype=np.uint16), (3, 4, 5)),
        "broadcast_inner": np.broadcast_to(np.arange(3.0)[:, None], (3, 6)),
        "unaligned": buf.reshape(4, 6),
        "big_endian": base.astype(">f8"),
        "big_endian_transposed": counts.astype(">i4").T,
        "big_endian_complex": (counts + 1j * counts[::-1]).astype(">c8"),
        "empty": np.zeros((0, 3), dtype=np.float32),
        "three_dims": np.arange(24, dtype=np.uint8).reshape(2, 3, 4),
        "eight_dims": np.arange(256, dtype=np.int8).reshape((2,) * 8),
        "subclass": base.view(NdarraySub),
    }


@pytest.mark.parametrize("name", sorted(_layouts()))
def test_layouts(make, name):
    x = _layouts()[name]
    assert_same(make(x).numpy(), x)


def test_negative_stride_on_a_length_one_dim_is_accepted(make):
    # NumPy makes such views (reversing a length-1 dim); the stride never moves, so nothing is wrong.
    x = np.arange(6, dtype=np.int64).reshape(1, 6, 1)[::-1, :, ::-1]
    assert x.strides[0] < 0 and x.strides[2] < 0
    assert_same(make(x).numpy(), x)


@pytest.mark.parametrize("x", [np.arange(5)[::-1], np.arange(12).reshape(3, 4)[:, ::-1],
                               np.arange(12.0).reshape(3, 4)[::-1]])
def test_negative_strides_are_refused(make, x):
    with pytest.raises(ValueError, match=re.escape("Negative strides are not supported")):
        make(x)


def test_more_than_eight_dims_are_refused(make):
    x = np.zeros((1,) * 9)
    with pytest.raises(ValueError, match=re.escape("Number of dimensions 9 exceeds the maximum supported 8")):
        make(x)


def _structs():
    aligned = np.dtype([("a", "u1"), ("b", "<f8"), ("c", "<i2")], align=True)
    packed = np.dtype([("a", "u1"), ("b", "<f8"), ("c", "<i2")])
    subarray = np.dtype([("p", "<f4", (2, 3)), ("q", "u1")], align=True)
    nested = np.dtype([("inner", aligned), ("z", "<c16")], align=True)
    big = np.dtype([("a", ">i4"), ("b", ">f8")], align=True)
    return {"aligned": aligned, "packed": packed, "subarray": subarray, "nested": nested, "big_endian": big}


def fill_fields(x):
    """Varying values in every leaf field; the padding stays zero."""
    for field in x.dtype.names:
        if x.dtype[field].names:
            fill_fields(x[field])
        else:
            x[field] = (np.arange(x[field].size) + 1).reshape(x[field].shape).astype(x[field].dtype)


@pytest.mark.parametrize("name", sorted(_structs()))
def test_structured_dtypes(make, name):
    dtype = _structs()[name]
    x = np.zeros((3, 4), dtype=dtype)
    fill_fields(x)
    out = make(x).numpy()
    assert_same(out, x)
    for field in dtype.names:
        np.testing.assert_array_equal(out[field], x[field])


def test_zero_dim_struct_array_is_a_zero_dim_array(make):
    x = np.zeros((), dtype=_structs()["packed"])
    x["b"] = 2.5
    a = make(x)
    assert a.shape == () and a.dtype == x.dtype
    assert repr(a).endswith("storage=Plain)" if make is kol.asarray else "storage=Compact)")
    assert_same(a.numpy(), x)


# ---- scalars ----

@pytest.mark.parametrize("value, dtype", [
    (True, np.bool_), (False, np.bool_), (7, np.int64), (-2**63, np.int64), (2**63 - 1, np.int64),
    (2**63, np.uint64), (2**64 - 1, np.uint64), (1.5, np.float64), (-0.0, np.float64),
    (float("inf"), np.float64), (1 + 2j, np.complex128),
    (np.float32(2.5), np.float32), (np.float16(-1.25), np.float16), (np.uint8(200), np.uint8),
    (np.int16(-5), np.int16), (np.uint64(2**64 - 1), np.uint64), (np.complex64(1 - 3j), np.complex64),
    (np.bool_(True), np.bool_), (np.float64(0.1), np.float64),
    (np.array(-3, dtype=np.int16), np.int16), (np.array(3.5, dtype=">f4"), np.float32),
    (np.array(True), np.bool_), (np.array(1 - 2j, dtype=">c8"), np.complex64),
    (np.array(0.1, dtype=np.float16), np.float16), (np.array(2**64 - 1, dtype=np.uint64), np.uint64),
    (IntSub(-4), np.int64), (IntSub(2**63), np.uint64), (FloatSub(0.25), np.float64), (ComplexSub(2j), np.complex128),
])
def test_scalars_become_zero_dim_arrays(make, value, dtype):
    a = make(value)
    assert a.shape == () and a.dtype == np.dtype(dtype)
    assert_same(a.numpy(), np.asarray(value, dtype=dtype))


@pytest.mark.parametrize("value", [2**64, -2**63 - 1, 10**30])
def test_ints_beyond_64_bits_overflow(make, value):
    with pytest.raises(OverflowError, match=re.escape("Integer value is too large to fit in 64 bits")):
        make(value)


@pytest.mark.parametrize("value", [[1, 2, 3], (1.5, 2.5), [[1, 2], [3, 4]], [True, False], [1 + 1j, 2],
                                   [], ((1, 2), (3, 4), (5, 6))])
def test_lists_and_tuples_go_through_numpy(make, value):
    assert_same(make(value).numpy(), np.asarray(value))


@pytest.mark.parametrize("value, text", [("abc", "Unsupported dtype: dtype('<U3')"),
                                         (None, "Unsupported dtype: dtype('O')"),
                                         (np.datetime64("2020-01-01"), "Unsupported dtype: dtype('<M8[D]')")])
def test_values_numpy_makes_unsupported_arrays_of(make, value, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        make(value)


def test_asarray_exceptions_pass_through():
    class Bad:
        def __array__(self, *args, **kwargs):
            raise KeyError("from __array__")

    with pytest.raises(KeyError, match="from __array__"):
        kol.asarray(Bad())


# ---- asarray: views ----

def test_asarray_shares_numpy_memory():
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    a = kol.asarray(x)
    x[1, 2] = -100.0
    assert a.numpy()[1, 2] == -100.0
    c = kol.compact(x)
    x[0, 0] = 42.0
    assert c.numpy()[0, 0] == 0.0  # compaction copied


def test_asarray_keeps_the_numpy_array_alive_and_then_lets_it_go():
    x = np.arange(1000, dtype=np.int64)
    ref = weakref.ref(x)
    a = kol.asarray(x)
    del x
    gc.collect()
    assert ref() is not None
    np.testing.assert_array_equal(a.numpy(), np.arange(1000))
    c = kol.compact(a)
    del a
    gc.collect()
    assert ref() is None  # neither the view nor the compaction's source is left holding it
    np.testing.assert_array_equal(c.numpy(), np.arange(1000))


def test_big_endian_input_is_copied_to_native_order():
    x = np.arange(6, dtype=">i4")
    a = kol.asarray(x)
    x[0] = 99  # the wrap holds a native copy, not x's bytes
    np.testing.assert_array_equal(a.numpy(), np.arange(6))
    assert a.dtype.isnative


def test_asarray_of_an_array_is_the_array_itself():
    a = kol.compact(np.arange(6.0))
    assert kol.asarray(a) is a
    assert kol.asarray(a, dtype=None) is a
    assert kol.asarray(a, params={"block_size": 1}) is a
    b = kol.asarray(a, dtype="float64")
    assert b is not a and b.dtype == np.float64
    assert_same(b.numpy(), np.arange(6.0))


# ---- dtype ----

@pytest.mark.parametrize("dtype", ["float64", np.float64, float, "f8", "<f8", ">f8", np.dtype("float64")])
def test_dtype_equal_to_the_source_adds_nothing(make, dtype):
    x = np.arange(6.0).reshape(2, 3)
    a = make(x, dtype=dtype)
    assert a.dtype == np.float64 and a.dtype.isnative
    assert_same(a.numpy(), x)


def test_dtype_none_is_no_dtype(make):
    x = np.arange(4, dtype=np.int16)
    assert_same(make(x, dtype=None).numpy(), x)


@pytest.mark.parametrize("value, dtype, text", [
    (1 + 2j, "float32", "Unsupported cast from Complex<f64> to f32"),
    (np.zeros(2, dtype=np.complex64), np.int8, "Unsupported cast from Complex<f32> to i8"),
    (np.arange(3.0), [("a", "<f8")], "Unsupported cast from f64 to "),
])
def test_unsupported_casts(make, value, dtype, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        make(value, dtype=dtype)


def test_dtype_constructor_errors_pass_through(make):
    with pytest.raises(TypeError, match=re.escape(str(_numpy_dtype_error("not-a-dtype")))):
        make([1, 2], dtype="not-a-dtype")


def _numpy_dtype_error(value):
    try:
        np.dtype(value)
    except TypeError as e:
        return e
    raise AssertionError("numpy accepted it")


# ---- params ----

def test_params_must_be_a_dict(make):
    with pytest.raises(TypeError, match="params"):
        make([1, 2], params=[1])


def test_scalar_with_a_block_shape_longer_than_its_dims_fails_in_compact():
    with pytest.raises(RuntimeError):
        kol.compact(5, params={"block_shape": [2]})


def test_numpy_wrap_with_mismatched_block_shape_is_a_runtime_error(make):
    with pytest.raises(RuntimeError):
        make(np.zeros((4, 4)), params={"block_shape": [2]})


def test_compact_with_params_round_trips():
    x = sample("int32", (40, 30), seed=3)
    a = kol.compact(x, params={"block_shape": [8, 8], "compression_level": 9, "filters": ["bit-shuffle"]})
    assert_same(a.numpy(), x)
    assert_same(kol.compact(a).numpy(), x)


def test_compact_of_a_compressed_array_re_encodes():
    x = sample("float32", (20, 20), seed=4)
    a = kol.compact(x)
    b = kol.compact(a)
    assert b is not a
    assert_same(b.numpy(), x)
    assert_same(kol.compact(a, dtype=None).numpy(), x)


def test_concurrent_compactions_of_one_array():
    import threading

    x = sample("int16", (64, 48), seed=5)
    a = kol.asarray(x)
    results = [None] * 8

    def work(i):
        results[i] = kol.compact(a, params={"block_shape": [16, 16]}).numpy()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert_same(r, x)


# ---- arguments and documentation ----

@pytest.mark.parametrize("name, signature", [("compact", "(array, *, dtype=None, params=None)"),
                                             ("asarray", "(value, *, dtype=None, params=None)")])
def test_signatures(name, signature):
    fn = getattr(kol, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "kol"
    assert fn.__doc__.splitlines()[0].strip()  # the documentation follows the signature
    assert name in kol.__all__
    assert kol.__all__.index("Array") < kol.__all__.index(name) < kol.__all__.index("__version__")


def test_help_shows_the_signature(capsys):
    help(kol.compact)
    assert "compact(array, *, dtype=None, params=None)" in capsys.readouterr().out


def test_argument_errors():
    with pytest.raises(TypeError):
        kol.compact()
    with pytest.raises(TypeError):
        kol.compact([1], "float64")  # dtype is keyword-only
    with pytest.raises(TypeError):
        kol.asarray([1], bogus=1)


@pytest.mark.parametrize("make_name, value, text", [
    ("compact", np.zeros((2, 3)), "Array(shape=(2, 3,), dtype=f64, storage=Compact)"),
    ("compact", 5, "Array(shape=(), dtype=i64, storage=Compact)"),
    ("compact", [1, 2, 3], "Array(shape=(3,), dtype=i64, storage=Compact)"),
    ("asarray", np.zeros((2, 3), dtype=np.float32), "Array(shape=(2, 3,), dtype=f32, storage=Plain)"),
    ("asarray", 5, "Array(shape=(), dtype=i64, storage=Scalar)"),
    ("asarray", np.float32(1.5), "Array(shape=(), dtype=f32, storage=Scalar)"),
    ("asarray", 1.5, "Array(shape=(), dtype=f64, storage=Scalar)"),
])
def test_what_each_function_builds(make_name, value, text):
    assert repr(MAKERS[make_name](value)) == text


def run_with_address_space_headroom(headroom, before, after):
    """Runs `before` in a fresh interpreter, limits its address space to what it then holds plus
    `headroom` bytes, runs `after` and returns what it printed."""
    code = "\n".join([
        "import resource, numpy as np, kol",
        before,
        "vm = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:')) * 1024",
        f"resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, vm + {headroom}))",
        after,
    ])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_allocation_failure_is_a_memory_error_with_its_byte_count():
    # Under an address-space limit a block of 2^31 float64 items (16 GiB) cannot be allocated.
    printed = run_with_address_space_headroom(1 << 30, (
        "src = np.broadcast_to(np.float64(1.5), (1 << 15, 1 << 16))"
    ), (
        "try:\n"
        "    kol.compact(src, params={'block_shape': (1 << 15, 1 << 16)})\n"
        "except MemoryError as e:\n"
        "    print(str(e))\n"
    ))
    m = re.fullmatch(r"failed to allocate .+ of (\d+) bytes\n", printed)
    assert m, printed
    assert int(m.group(1)) >= 8 << 31


@pytest.mark.skipif(bool(SANITIZER), reason="the sanitizers' own reservations leave no address-space limit to set")
def test_codec_out_of_memory_is_a_memory_error():
    # 4 MiB in one block. Level 1 needs about a megabyte of zstd working memory and fits the limit;
    # level 22 asks zstd for tens of megabytes more than it leaves, inside the compression call.
    printed = run_with_address_space_headroom(48 << 20, (
        "src = (np.arange(1 << 19) % 251).astype('f8')"
    ), (
        "for level in (1, 22):\n"
        "    try:\n"
        "        kol.compact(src, params={'block_shape': (1 << 19,), 'compression_level': level})\n"
        "        print(level, 'ok')\n"
        "    except MemoryError as e:\n"
        "        print(level, 'MemoryError', e)\n"
    ))
    assert printed == "1 ok\n22 MemoryError failed to allocate zstd working memory\n"


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
