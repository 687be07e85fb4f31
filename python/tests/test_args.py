"""Argument handling shared by every function: the argument parser's CPython-style TypeErrors
(through kol.compact and kol.asarray), the int-or-tuple extraction (through the `read_size`
entry of `params`, whose wrapper shows the inner error's type and text), the note that names an
argument whose conversion failed (one call per family and exception class), and the bound on how
far a sequence argument is read.

The dim helpers into_dim_array / normalize_dims / normalize_dim_optional have no public user yet;
the operation families that take dims (reductions, flip, squeeze, insert_dim, ...) test them."""
import operator
import re

import numpy as np
import pytest

import kol

X = np.arange(6, dtype=np.int32)


# ---- the argument parser ----

PARSER_CASES = [
    ((), {}, "{f}() missing 1 required positional argument: '{a}'"),
    ((X, "f4"), {}, "{f}() takes 1 positional argument but 2 were given"),
    ((X, "f4", None), {}, "{f}() takes 1 positional argument but 3 were given"),
    ((X, "f4"), {"params": None}, "{f}() takes 1 positional argument but 2 positional arguments "
                                  "(and 1 keyword-only argument) were given"),
    ((X, "f4"), {"params": None, "dtype": None}, "{f}() takes 1 positional argument but 2 positional arguments "
                                                 "(and 2 keyword-only arguments) were given"),
    ((X,), {"{a}": X}, "{f}() got multiple values for argument '{a}'"),
    ((X,), {"dtypes": None}, "{f}() got an unexpected keyword argument 'dtypes'"),
    # the keyword errors come first, in keyword order
    ((X, 1, 2), {"bogus": 1}, "{f}() got an unexpected keyword argument 'bogus'"),
    ((), {"params": None, "zzz": 1}, "{f}() got an unexpected keyword argument 'zzz'"),
    ((), {"dtype": None}, "{f}() missing 1 required positional argument: '{a}'"),
]


@pytest.mark.parametrize("fn,first", [("compact", "array"), ("asarray", "value")])
@pytest.mark.parametrize("args,kwargs,message", PARSER_CASES)
def test_parser_messages(fn, first, args, kwargs, message):
    kwargs = {k.format(a=first): v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        getattr(kol, fn)(*args, **kwargs)
    assert str(info.value) == message.format(f=fn, a=first)


@pytest.mark.parametrize("fn,first", [("compact", "array"), ("asarray", "value")])
def test_parser_accepts_every_form(fn, first):
    f = getattr(kol, fn)
    for a in (f(X), f(**{first: X}), f(X, dtype=None), f(X, params=None, dtype="i4"), f(X, dtype="i4", params={})):
        np.testing.assert_array_equal(a.numpy(), X)


def compact(array, *, dtype=None, params=None):
    """A Python function with the signature of kol.compact."""


def test_parser_matches_python_functions():
    # The same calls against a Python function of the same signature give the same texts.
    for args, kwargs, _ in PARSER_CASES:
        kwargs = {k.format(a="array"): v for k, v in kwargs.items()}
        with pytest.raises(TypeError) as expected:
            compact(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            kol.compact(*args, **kwargs)
        assert str(got.value) == str(expected.value)


# ---- int-or-tuple extraction (ItemOrTuple over u64, as `read_size`) ----

WRAP = "read_size must be of type ItemOrTuple<u64>: "


class Tup(tuple):
    pass


class BadIter(tuple):
    def __iter__(self):
        raise KeyError("boom")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("value", [0, 7, 2**64 - 1, True, np.uint64(5), Index(3), (4,), (1, 2), Tup((1, 2)),
                                   (Index(1), np.int8(2)), (True, False)])
def test_item_or_tuple_accepted(value):
    a = kol.compact(X, params={"read_size": value})
    np.testing.assert_array_equal(a.numpy(), X)


@pytest.mark.parametrize("value,inner", [
    # a single value that is not an int: the type's name replaces the conversion's TypeError
    ([0, 1], "TypeError: expected an int, or a tuple of ints, got list"),
    (1.5, "TypeError: expected an int, or a tuple of ints, got float"),
    ("3", "TypeError: expected an int, or a tuple of ints, got str"),
    ({1: 2}, "TypeError: expected an int, or a tuple of ints, got dict"),
    (np.float64(2.0), "TypeError: expected an int, or a tuple of ints, got float64"),
    # an element of a tuple keeps the conversion's own error
    ((0, 1.5), "TypeError: 'float' object cannot be interpreted as an integer"),
    ((0, "1"), "TypeError: 'str' object cannot be interpreted as an integer"),
    # out of range: the conversion's OverflowError, never replaced
    (-1, "OverflowError: can't convert negative int to unsigned"),
    ((1, -1), "OverflowError: can't convert negative int to unsigned"),
    (2**64, "OverflowError: "),
    ((1, 2**64), "OverflowError: "),
    # a tuple subclass is walked with the iteration protocol; its error passes through
    (BadIter((1, 2)), "KeyError: 'boom'"),
])
def test_item_or_tuple_refused(value, inner):
    with pytest.raises(TypeError) as info:
        kol.compact(X, params={"read_size": value})
    text = str(info.value)
    assert text.startswith(WRAP + inner), text
    if not inner.endswith(": "):
        assert text == WRAP + inner


@pytest.mark.parametrize("value,count", [((), 0), ((1, 2, 3), 3), (tuple(range(9)), 9), (Tup(), 0)])
def test_item_or_tuple_length(value, count):
    with pytest.raises(ValueError, match=re.escape(
            f"read_size must be a scalar or a 2-element tuple, got {count} elements")):
        kol.compact(X, params={"read_size": value})


# ---- the note of a failed argument conversion ----

class Raising:
    """An int, float, bool and path conversion that fails with the exception it is given."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        raise self.exc

    def __bool__(self):
        raise self.exc

    def __fspath__(self):
        raise self.exc


STRUCT = np.zeros(2, dtype=[("x", "<i4")])
F8 = np.ones(3)
C16 = np.ones(3, dtype=np.complex128)
SCALAR = "expected a scalar value"


# Each family's argument conversions, one failure of each class they raise (the message is the
# conversion's own): (call, exception, message, argument named by the note).
NOTE_CASES = [
    # unary: a float argument
    (lambda: kol.log(F8, base="2"), TypeError, "must be real number, not str", "base"),
    (lambda: kol.log(F8, base=2**2000), OverflowError, "int too large to convert to float", "base"),
    (lambda: kol.log(F8, base=Raising(ZeroDivisionError("z"))), ZeroDivisionError, "z", "base"),
    # struct fields: a str argument
    (lambda: kol.dtype_sub_field(STRUCT, 3), TypeError, "expected str, got int", "sub_field"),
    (lambda: kol.dtype_sub_field(STRUCT, "\udcff"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed", "sub_field"),
    # casts: NumPy's dtype conversion, then ours, in every function with a dtype argument
    (lambda: kol.cast(F8, "x"), TypeError, "data type 'x' not understood", "dtype"),
    (lambda: kol.cast(F8, None), TypeError, "dtype must be a dtype-like object, not None", "dtype"),
    (lambda: kol.asarray(F8).cast("U3"), ValueError, "Unsupported dtype: dtype('<U3')", "dtype"),
    (lambda: kol.compact(F8, dtype="x"), TypeError, "data type 'x' not understood", "dtype"),
    (lambda: kol.asarray(F8, dtype=object), ValueError, "Unsupported dtype: dtype('O')", "dtype"),
    # bounds and tolerances: scalars, taken before the dispatch, and real ones, found in the entry
    (lambda: kol.clamp(F8, "x"), TypeError, SCALAR, "min"),
    (lambda: kol.clamp(F8, max=[1.0]), TypeError, SCALAR, "max"),
    (lambda: kol.clamp(F8, 2**64), OverflowError, "Integer value is too large to fit in 64 bits", "min"),
    (lambda: kol.clamp(F8, 0.0, 1j), TypeError,
     "clamp does not support complex limits; pass a real-valued min and max", "max"),
    (lambda: kol.isclose(F8, F8, rtol="1e-5", atol=0.0), TypeError, SCALAR, "rtol"),
    (lambda: kol.isclose(F8, F8, 1e-5, np.asarray(0.0)), TypeError, SCALAR, "atol"),
    (lambda: kol.isclose(C16, C16, 1j, 0.0), TypeError, "a complex can't be cast to a real type for rtol or atol",
     "rtol"),
    (lambda: kol.isclose(F8, F8, 0.0, 1j), TypeError, "a complex can't be cast to a real type for rtol or atol",
     "atol"),
    (lambda: kol.where(np.ones(3, dtype=np.int64), F8, F8), RuntimeError, "expected dtype bool but got i64",
     "condition"),
    # params: its type and its contents, in every function that takes it
    (lambda: kol.compact(F8, params="x"), TypeError, "params must be a dict or None, not str", "params"),
    (lambda: kol.asarray(F8, params={"codec": "x"}), ValueError, "Unsupported codec: x", "params"),
    (lambda: kol.asarray(F8).compact(params={"compression_level": 1000}), RuntimeError,
     "compression level 1000 is out of the supported range", "params"),
    (lambda: kol.read_array("unused.kol", params=3), TypeError, "params must be a dict or None, not int", "params"),
    (lambda: kol.write_array(F8, "unused.kol", params={"filters": ["x"]}), ValueError, "Unsupported filter: x",
     "params"),
    # archives: unsigned ints, bools, the validation word and paths
    (lambda: kol.read_array("unused.kol", offset="0"), TypeError,
     "'str' object cannot be interpreted as an integer", "offset"),
    (lambda: kol.read_array("unused.kol", len=-1), OverflowError, "can't convert negative int to unsigned", "len"),
    (lambda: kol.read_array("unused.kol", offset=Raising(KeyError("k"))), KeyError, "'k'", "offset"),
    (lambda: kol.read_array("unused.kol", mmap=1), TypeError, "'int' object cannot be converted to 'bool'", "mmap"),
    (lambda: kol.write_array(F8, "unused.kol", append=0), TypeError, "'int' object cannot be converted to 'bool'",
     "append"),
    (lambda: kol.read_array("unused.kol", validation=1.5), TypeError,
     "argument 'validation': expected None, 'minimal' or 'strict', got float", "validation"),
    (lambda: kol.read_array("unused.kol", validation="STRICT"), ValueError, "invalid validation value: 'STRICT'",
     "validation"),
    (lambda: kol.read_array(Raising(KeyError("p"))), KeyError, "'p'", "path_or_reader"),
    (lambda: kol.read_array("unused\0.kol"), ValueError, "embedded null byte", "path_or_reader"),
    (lambda: kol.write_array(F8, Raising(OSError("w"))), OSError, "w", "path_or_writer"),
    (lambda: kol.asarray(F8).write_to("\ud800.kol"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed", "path_or_writer"),
    # reads into NumPy
    (lambda: kol.asarray(F8).numpy(out="x"), TypeError, "numpy() argument 'out' must be numpy.ndarray, not str",
     "out"),
    (lambda: kol.asarray(F8).__array__("x"), TypeError, "data type 'x' not understood", "dtype"),
    (lambda: kol.asarray(F8).__array__(None, Raising(KeyError("c"))), KeyError, "'c'", "copy"),
    # shapes: ints, int-or-tuples and sequences
    (lambda: kol.roll(F8, 1.0, 0), TypeError, "'float' object cannot be interpreted as an integer", "shift"),
    (lambda: kol.roll(F8, 2**63, 0), OverflowError, "out of range integral type conversion attempted", "shift"),
    (lambda: kol.repeat(F8, Raising(ValueError("v"))), ValueError, "v", "repeats"),
    (lambda: kol.permute_dims(F8, [0.0]), TypeError, "'float' object cannot be interpreted as an integer", "dims"),
    (lambda: kol.permute_dims(F8, [2**31]), OverflowError, "out of range integral type conversion attempted",
     "dims"),
    (lambda: kol.concatenate(5), TypeError, "'int' object cannot be converted to 'Sequence'", "arrays"),
    (lambda: kol.reshape(F8, (3, 2**63)), OverflowError, "out of range integral type conversion attempted",
     "shape"),
    # reductions: int-or-tuples, bools and floats
    (lambda: kol.sum(F8, (0.5,)), TypeError, "'float' object cannot be interpreted as an integer", "dim"),
    (lambda: kol.sum(F8, 2**31), OverflowError, "out of range integral type conversion attempted", "dim"),
    (lambda: kol.sum(F8, keepdim=1), TypeError, "'int' object is not an instance of 'bool'", "keepdim"),
    (lambda: kol.argmax(F8, (0,)), TypeError, "'tuple' object cannot be interpreted as an integer", "dim"),
    (lambda: kol.std(F8, ddof=2**2000), OverflowError, "int too large to convert to float", "ddof"),
    (lambda: kol.std(F8, ddof=Raising(RuntimeError("r"))), RuntimeError, "r", "ddof"),
]


@pytest.mark.parametrize("call, error, message, name", NOTE_CASES)
def test_failed_conversion_keeps_its_exception_and_names_the_argument(call, error, message, name, tmp_path,
                                                                       monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{name}'"]
    assert list(tmp_path.iterdir()) == []


def test_noted_exception_has_the_conversions_own_text():
    for call, oracle in [(lambda: kol.log(F8, base=2**2000), lambda: float(2**2000)),
                         (lambda: kol.dtype_sub_field(STRUCT, "\udcff"), lambda: "\udcff".encode()),
                         (lambda: kol.roll(F8, 1.0, 0), lambda: operator.index(1.0))]:
        with pytest.raises(Exception) as expected:
            oracle()
        with pytest.raises(type(expected.value)) as got:
            call()
        assert str(got.value) == str(expected.value)


# ---- sequence arguments are read no further than their limit allows ----

class Endless:
    """A sequence that claims 2**62 items and never runs out; counts the items read."""

    def __init__(self, item):
        self.item, self.reads = item, 0

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        self.reads += 1
        return self.item


class EndlessTuple(tuple):
    """A tuple subclass whose iteration never stops."""

    def __len__(self):
        return 2**62

    def __iter__(self):
        while True:
            self.reads += 1
            yield self.item


def endless_tuple(item):
    t = EndlessTuple()
    t.item, t.reads = item, 0
    return t


TOO_MANY = f"Number of dimensions {2**62} exceeds the maximum supported 8"
A23 = np.zeros((2, 3))

# (call on the endless sequence, item it yields, exception, message, items read at most)
ENDLESS_CASES = [
    (lambda s: kol.permute_dims(A23, s), 0, RuntimeError, f"dims length {2**62} does not match array ndim 2", 9),
    (lambda s: kol.compact(A23, params={"block_shape": s}), 1, ValueError, TOO_MANY, 9),
    (lambda s: kol.compact(A23, params={"block_shape_fixed_dims": s}), True, ValueError, TOO_MANY, 9),
    (lambda s: kol.compact(A23, params={"filters": s}), "bit-shuffle", RuntimeError,
     "At most 4 filters are supported", 5),
]

ENDLESS_TUPLE_CASES = [
    (lambda t: kol.sum(A23, t), 0, ValueError, TOO_MANY),
    (lambda t: kol.flip(A23, t), 0, ValueError, TOO_MANY),
    (lambda t: kol.reshape(A23, t), 1, ValueError, TOO_MANY),
    (lambda t: kol.insert_dim(A23, t), 0, ValueError,
     f"Cannot insert dims: output ndim {2**62 + 2} exceeds maximum supported 8"),
    (lambda t: kol.compact(A23, params={"read_size": t}), 1, ValueError,
     f"read_size must be a scalar or a 2-element tuple, got {2**62} elements"),
]


@pytest.mark.parametrize("call, item, error, text, most", ENDLESS_CASES)
def test_endless_sequence_is_refused_after_one_item_past_the_limit(call, item, error, text, most):
    s = Endless(item)
    with pytest.raises(error, match=re.escape(text)):
        call(s)
    assert s.reads <= most


@pytest.mark.parametrize("call, item, error, text", ENDLESS_TUPLE_CASES)
def test_endless_tuple_is_refused_after_one_item_past_the_limit(call, item, error, text):
    t = endless_tuple(item)
    with pytest.raises(error, match=re.escape(text)):
        call(t)
    assert t.reads <= 9


def test_long_sequences_report_their_length():
    # Real sequences: the length in the message is the whole length, not what was read.
    with pytest.raises(RuntimeError, match=re.escape("dims length 12 does not match array ndim 2")):
        kol.permute_dims(A23, list(range(2)) * 6)
    with pytest.raises(ValueError, match=re.escape("Number of dimensions 20 exceeds the maximum supported 8")):
        kol.compact(A23, params={"block_shape": range(20)})
    with pytest.raises(ValueError, match=re.escape("Number of dimensions 10 exceeds the maximum supported 8")):
        kol.sum(A23, tuple(range(10)))
    # A sequence is read by its length, whatever its items would go on to say; a length that fails
    # is that argument's failure.
    class Short(Endless):
        def __len__(self):
            return 1

    class NoLength(Endless):
        def __len__(self):
            raise LookupError("no length")

    short = Short(1)
    with pytest.raises(RuntimeError, match=re.escape("ndim does not match block_shape length: expected 2, got 1")):
        kol.compact(A23, params={"block_shape": short})
    assert short.reads == 1
    with pytest.raises(TypeError, match=re.escape("block_shape must be of type Vec<u32>: LookupError: no length")):
        kol.compact(A23, params={"block_shape": NoLength(1)})
    with pytest.raises(LookupError, match=re.escape("no length")):
        kol.permute_dims(A23, NoLength(0))
