"""kol.Array: class flags, properties, length, truth value and string form."""
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest

import kol


def compact(x, **kw):
    return kol.compact(np.asarray(x), **kw)


def asarray(x, **kw):
    return kol.asarray(x, **kw)


# ---- class flags ----


def test_class_cannot_be_called_or_subclassed():
    assert kol.Array.__module__ == "kol" and kol.Array.__name__ == "Array"
    assert kol.Array.__qualname__ == "Array"
    with pytest.raises(TypeError):
        kol.Array()
    with pytest.raises(TypeError):
        type("Sub", (kol.Array,), {})


def test_instances_are_closed():
    a = compact(np.zeros((2, 3)))
    with pytest.raises(AttributeError):
        a.extra = 1
    for prop in ("shape", "dtype", "ndim", "size"):
        with pytest.raises(AttributeError):
            setattr(a, prop, 1)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        weakref.ref(a)
    assert not hasattr(a, "__dict__")


@pytest.mark.parametrize("make", [compact, asarray])
def test_iteration_yields_rows(make):
    x = np.arange(24, dtype=np.int32).reshape(4, 2, 3)
    rows = list(make(x))
    assert len(rows) == 4
    for got, want in zip(rows, x):
        assert isinstance(got, np.ndarray)
        np.testing.assert_array_equal(got, want)
    # Through the sequence protocol too (negative index counts from the end).
    np.testing.assert_array_equal([r[0, 0] for r in iter(make(x))], x[:, 0, 0])
    assert list(make(np.zeros((0, 3)))) == []


def test_iteration_has_iter_and_keeps_the_sequence_rules():
    # A real __iter__ (what type checkers look for), over the same a[0], a[1], ... as before.
    assert "__iter__" in vars(kol.Array)
    it = iter(compact(np.arange(6).reshape(3, 2)))
    assert iter(it) is it
    np.testing.assert_array_equal(next(it), [0, 1])
    assert [r.tolist() for r in it] == [[2, 3], [4, 5]]
    # 0-d: list() and tuple() ask for a length first and are refused; a loop stops at once, as
    # a[0] is out of bounds.
    zero_d = compact(np.float64(1.0))
    for collect in (list, tuple):
        with pytest.raises(ValueError, match=re.escape("zero-dimensional array has no length")):
            collect(zero_d)
    assert [e for e in zero_d] == []
    # A read that fails ends iteration with its own error, not as the end of the sequence.
    with pytest.raises(BaseException, match="attempt to divide by zero") as failure:
        next(iter(kol.floor_divide(asarray(np.arange(4, dtype=np.int32)), 0)))
    assert not isinstance(failure.value, IndexError)


def test_class_docstring():
    assert kol.Array.__doc__.startswith("A multi-dimensional compressed array.")
    for section in ("Creating arrays", "Reading data", "Operations", "Shape operations", "Persistence",
                    "Copying and re-encoding", "Architecture overview"):
        assert section in kol.Array.__doc__


# ---- properties ----


@pytest.mark.parametrize(
    "shape, size",
    [((), 1), ((5,), 5), ((2, 3), 6), ((0, 5), 0), ((2, 1, 3, 1, 2), 12)],
)
def test_shape_ndim_size(shape, size):
    a = compact(np.zeros(shape, dtype=np.float32))
    assert a.shape == shape and type(a.shape) is tuple
    assert all(type(e) is int for e in a.shape)
    assert a.ndim == len(shape)
    assert a.size == size and type(a.size) is int


@pytest.mark.parametrize("dtype", ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16", "?"])
def test_dtype_is_cached_object(dtype):
    a = compact(np.zeros((3,), dtype=dtype))
    assert a.dtype == np.dtype(dtype)
    assert a.dtype is a.dtype


# ---- length and truth value ----


def test_len():
    assert len(compact(np.zeros((4, 2)))) == 4
    assert len(compact(np.zeros((0, 2)))) == 0
    with pytest.raises(ValueError, match=re.escape("zero-dimensional array has no length")):
        len(compact(np.float64(1.0)))


TRUTH = "the truth value of a kol.Array is ambiguous; use .any() or .all(), and .item() to get a Python bool"


@pytest.mark.parametrize("value", [np.float64(1.0), np.ones(1), np.ones((2, 2)), np.zeros(0)])
def test_truth_value_always_raises(value):
    a = compact(value)
    with pytest.raises(ValueError, match=re.escape(TRUTH)):
        bool(a)
    with pytest.raises(ValueError, match=re.escape(TRUTH)):
        if a:
            pass


# ---- string form ----


@pytest.mark.parametrize(
    "value, text",
    [
        (np.zeros((2, 3)), "Array(shape=(2, 3,), dtype=f64, storage=Compact)"),
        (np.zeros(5, dtype=np.int16), "Array(shape=(5,), dtype=i16, storage=Compact)"),
        (np.zeros((), dtype=np.complex64), "Array(shape=(), dtype=Complex<f32>, storage=Compact)"),
        (np.zeros((1, 2, 3, 4), dtype=bool), "Array(shape=(1, 2, 3, 4,), dtype=bool, storage=Compact)"),
    ],
)
def test_repr_of_compact(value, text):
    a = compact(value)
    assert repr(a) == text
    assert str(a) == text


def test_repr_of_wrapped_memory():
    assert repr(asarray(np.zeros((2, 2), dtype=np.uint8))) == "Array(shape=(2, 2,), dtype=u8, storage=Plain)"
    assert repr(asarray(np.float32(1.0))) == "Array(shape=(), dtype=f32, storage=Scalar)"


def test_repr_prints_at_most_eight_named_nodes():
    a = compact(np.ones((2, 3)))
    chain = a
    for _ in range(9):
        chain = chain.sqrt()
    assert repr(chain).endswith("storage=" + "Sqrt<" * 8 + "...>" + ">" * 7 + ")")
    seven = a
    for _ in range(7):
        seven = seven.sqrt()
    # The eighth name is the second operand of Add: its child list is cut, and so is Add's own.
    assert repr(seven + a).endswith("storage=Add<" + "Sqrt<" * 7 + "...>" + ">" * 6 + ", ...>)")
    assert repr(seven.sqrt() + a) == repr(seven + a)


def test_repr_shows_the_any_reduction():
    # The type-erased handle prints as its child; the reduction of the same name does not.
    a = compact(np.ones((2, 3), dtype=bool))
    assert repr(kol.any(a)) == "Array(shape=(), dtype=bool, storage=Any<Compact>)"
    assert repr(kol.any(a, dim=0).sqrt()).endswith("storage=Sqrt<Cast<Any<Compact>>>)")
    assert repr(kol.all(a)) == "Array(shape=(), dtype=bool, storage=All<Compact>)"


# ---- sub-interpreters ----


def test_import_refused_in_subinterpreter():
    code = (
        "import _xxsubinterpreters as interp\n"
        "sid = interp.create()\n"
        "try:\n"
        "    interp.run_string(sid, 'import kol')\n"
        "except Exception as e:\n"
        "    print('refused', e)\n"
        "else:\n"
        "    print('imported')\n"
    )
    try:
        import _xxsubinterpreters  # noqa: F401
    except ImportError:
        pytest.skip("no sub-interpreter module in this interpreter")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused"), out.stdout
    assert "ImportError" in out.stdout and "subinterpreters" in out.stdout
