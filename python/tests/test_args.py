"""Argument handling shared by every function: the argument parser's CPython-style TypeErrors
(through kol.compact and kol.asarray) and the int-or-tuple extraction (through the `read_size`
entry of `params`, whose wrapper shows the inner error's type and text).

The dim helpers into_dim_array / normalize_dims / normalize_dim_optional have no public user yet;
the operation families that take dims (reductions, flip, squeeze, insert_dim, ...) test them."""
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
