"""The Array method table, its properties and the operator protocol."""

import inspect
import operator
import re

import numpy as np
import pytest

import kol

# The class's method table in order: name, signature after self, the module function it calls
# (None: a method of its own), and the arguments of a sample call on X.
METHODS = [
    ("numpy", "(index=None, *, out=None)", None, None),
    ("item", "()", None, None),
    ("plain", "(index=None)", None, None),
    ("compact", "(*, params=None)", "compact", None),
    ("write_to", "(path_or_writer, *, append=False, params=None)", "write_array", None),
    ("add", "(other)", "add", ((2,), {})),
    ("subtract", "(other)", "subtract", ((2,), {})),
    ("multiply", "(other)", "multiply", ((2,), {})),
    ("divide", "(other)", "divide", ((2,), {})),
    ("pow", "(exponent)", "power", ((3,), {})),
    ("negative", "()", "negative", ((), {})),
    ("abs", "()", "absolute", ((), {})),
    ("exp", "()", "exp", ((), {})),
    ("sqrt", "()", "sqrt", ((), {})),
    ("square", "()", "square", ((), {})),
    ("ceil", "()", "ceil", ((), {})),
    ("floor", "()", "floor", ((), {})),
    ("round", "()", "round", ((), {})),
    ("all", "(dim=None, *, keepdim=False)", "all", ((), {"keepdim": True})),
    ("any", "(dim=None, *, keepdim=False)", "any", ((2,), {})),
    ("max", "(dim=None, *, keepdim=False)", "max", (((0, 2),), {})),
    ("min", "(dim=None, *, keepdim=False)", "min", ((0,), {"keepdim": True})),
    ("argmax", "(dim=None, *, keepdim=False)", "argmax", ((2,), {})),
    ("argmin", "(dim=None, *, keepdim=False)", "argmin", ((), {"dim": -1, "keepdim": True})),
    ("sum", "(dim=None, *, keepdim=False)", "sum", ((), {})),
    ("mean", "(dim=None, *, keepdim=False)", "mean", ((-1,), {})),
    ("prod", "(dim=None, *, keepdim=False)", "product", ((0,), {})),
    ("std", "(dim=None, *, keepdim=False, ddof=0.0)", "std", ((2,), {"ddof": 1})),
    ("var", "(dim=None, *, keepdim=False, ddof=0.0)", "var", ((), {"ddof": 0.5})),
    ("cast", "(dtype)", "cast", (("f4",), {})),
    ("reshape", "(shape)", "reshape", (((3, 2),), {})),
    ("flatten", "()", "flatten", ((), {})),
    ("permute_dims", "(dims=None)", "permute_dims", (((2, 0, 1),), {})),
    ("swapdims", "(dim0, dim1)", "swapdims", ((0, 2), {})),
    ("broadcast", "(shape)", "broadcast", (((2, 4, 3),), {})),
    ("slice", "(index)", "slice", (((0, slice(None), slice(1, 3)),), {})),
    ("squeeze", "(dim=None)", "squeeze", ((), {})),
    ("unsqueeze", "(dim)", "insert_dim", ((0,), {})),
    ("repeat", "(repeats, dim=None)", "repeat", ((2, 2), {})),
    ("flip", "(dim=None)", "flip", ((0,), {})),
    ("roll", "(shift, dim=None)", "roll", ((1, 2), {})),
    ("tile", "(repeats, dim=None)", "tile", ((2,), {"dim": 0})),
    ("sin", "()", "sin", ((), {})),
    ("cos", "()", "cos", ((), {})),
    ("tan", "()", "tan", ((), {})),
    ("asin", "()", "asin", ((), {})),
    ("acos", "()", "acos", ((), {})),
    ("atan", "()", "atan", ((), {})),
    ("log", "(base=None)", "log", ((2.0,), {})),
    ("clamp", "(min=None, max=None)", "clamp", ((0.0,), {"max": 2})),
    ("sign", "()", "sign", ((), {})),
    ("is_finite", "()", "is_finite", ((), {})),
    ("is_infinite", "()", "is_infinite", ((), {})),
    ("is_nan", "()", "is_nan", ((), {})),
    ("insert_dim", "(dim)", "insert_dim", ((3,), {})),
    ("remove_dim", "(dim)", "remove_dim", ((1,), {})),
]

# Docstrings given word for word (after the signature line).
WHOLE_DOCS = {
    "reshape": "Reinterprets an array with a different shape. See [`kol.reshape()`][kol.reshape].",
    "flatten": "Collapses the array into a single dimension. See [`kol.flatten()`][kol.flatten].",
    "log": "Computes the logarithm of each element; defaults to the natural logarithm. See [`kol.log()`][kol.log].",
    "clamp": "Clamps each element to `[min, max]`. See [`kol.clamp()`][kol.clamp].",
}

X = np.array([[[1.5, -2.0, 0.25]], [[0.5, 4.0, -1.0]]])  # shape (2, 1, 3)


def test_method_table_order():
    methods = [n for n, v in vars(kol.Array).items() if type(v).__name__ == "method_descriptor"]
    assert [n for n in methods if not n.startswith("_")] == [name for name, _, _, _ in METHODS]


@pytest.mark.parametrize("name, signature, function, call", METHODS)
def test_method_signatures_and_docstrings(name, signature, function, call):
    method = getattr(kol.asarray(np.zeros(2)), name)
    assert str(inspect.signature(method)) == signature
    assert getattr(kol.Array, name).__text_signature__ == "($self" + (", " if signature != "()" else "") + \
        signature[1:]
    doc = method.__doc__
    if function is None:
        assert doc.strip()
        return
    # One line that ends with a pointer to the module function's documentation (unsqueeze points
    # to its own name of the same operation).
    target = "unsqueeze" if name == "unsqueeze" else function
    assert "\n" not in doc and doc.endswith(f" See [`kol.{target}()`][kol.{target}].")
    if name in WHOLE_DOCS:
        assert doc == WHOLE_DOCS[name]


def outcome(call):
    try:
        r = call()
    except Exception as e:  # noqa: BLE001 - the method must fail as its function does
        return type(e), str(e)
    return repr(r), r.dtype, r.shape, r.numpy().tobytes()


@pytest.mark.parametrize("name, function, call", [(n, f, c) for n, _, f, c in METHODS if c is not None])
def test_methods_forward_to_their_functions(name, function, call):
    args, kwargs = call
    a = kol.compact(X)
    got = outcome(lambda: getattr(a, name)(*args, **kwargs))
    assert got == outcome(lambda: getattr(kol, function)(a, *args, **kwargs))
    assert not isinstance(got[0], type)  # the sample call is one the function takes


def test_methods_call_their_functions():
    x = np.arange(12.0).reshape(3, 4)
    a = kol.compact(x, params={"block_shape": (2, 2)})
    c = a.compact(params={"block_shape": (3, 1)})
    np.testing.assert_array_equal(c.numpy(), x)
    assert "Compact" in repr(c)
    with pytest.raises(TypeError, match="params"):
        a.compact(params=[1])
    with pytest.raises(TypeError):
        a.compact({"block_shape": (3, 1)})  # keyword only
    np.testing.assert_array_equal(a.cast("i4").numpy(), x.astype(np.int32))


@pytest.mark.parametrize("dtype", ["i1", "u8", "f2", "f8", "c8"])
def test_unary_plus_returns_the_array_itself(dtype):
    a = kol.asarray(np.zeros(3, dtype=dtype))
    assert (+a) is a


@pytest.mark.parametrize("value, name", [
    (np.zeros(3, dtype=bool), "bool"),
    (np.zeros(3, dtype=[("a", "<i4")]), None),
])
def test_unary_plus_refuses_bool_and_structs(value, name):
    a = kol.asarray(value)
    text = f"Op positive does not support operands with dtypes [{name}]" if name else "Op positive does not support"
    with pytest.raises(RuntimeError, match=re.escape(text)):
        +a


PROPERTIES = ["shape", "dtype", "ndim", "size", "T", "real", "imag"]


def test_properties_are_read_only_and_in_order():
    getsets = [n for n, v in vars(kol.Array).items() if type(v).__name__ == "getset_descriptor"]
    assert getsets == PROPERTIES
    a = kol.asarray(np.zeros((2, 1, 3), dtype=np.complex128))
    for name in PROPERTIES:
        assert getattr(kol.Array, name).__doc__.strip()
        with pytest.raises(AttributeError):
            setattr(a, name, getattr(a, name))
    assert (a.shape, a.ndim, a.size, a.dtype) == ((2, 1, 3), 3, 6, np.complex128)
    for name, same in [("T", kol.permute_dims(a)), ("real", kol.real(a)), ("imag", kol.imag(a))]:
        assert outcome(lambda: getattr(a, name)) == outcome(lambda: same)
    assert a.T.shape == (3, 1, 2) and a.real.dtype == np.float64


# Arguments each method converts before the call, and what a wrong one raises.
@pytest.mark.parametrize("name, args, kwargs, error, text", [
    ("compact", (), {"params": [1]}, TypeError, "params"),
    ("compact", ({},), {}, TypeError, None),  # params is keyword-only
    ("write_to", ("unused.kol",), {"append": 1}, TypeError, "'int' object cannot be converted to 'bool'"),
    ("write_to", ("unused.kol",), {"params": []}, TypeError, "params"),
    ("all", (), {"keepdim": 1}, TypeError, None),
    ("sum", (1.0,), {}, TypeError, None),
    ("sum", ([0],), {}, TypeError, None),
    ("sum", (2**31,), {}, OverflowError, None),
    ("argmax", ((0,),), {}, TypeError, None),
    ("std", (), {"ddof": None}, TypeError, None),
    ("var", (), {"ddof": "1"}, TypeError, None),
    ("reshape", ([6],), {}, TypeError, "expected an int, or a tuple of ints, got list"),
    ("reshape", (2**63,), {}, OverflowError, None),
    ("permute_dims", ("ab",), {}, TypeError, "Can't extract `str` to `Vec`"),
    ("swapdims", (0.0, 1), {}, TypeError, None),
    ("repeat", (-1,), {}, OverflowError, None),
    ("tile", (2**64,), {}, OverflowError, None),
    ("roll", (2**63,), {}, OverflowError, None),
    ("log", ("e",), {}, TypeError, "must be real number, not str"),
    ("remove_dim", (), {}, TypeError, "dim"),
    ("squeeze", ((2**31,),), {}, OverflowError, None),
])
def test_argument_conversions(name, args, kwargs, error, text, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a = kol.asarray(np.zeros((2, 3)))
    with pytest.raises(error, match=None if text is None else re.escape(text)):
        getattr(a, name)(*args, **kwargs)
    assert not (tmp_path / "unused.kol").exists()


def test_accepted_argument_forms():
    a = kol.asarray(np.arange(6.0).reshape(2, 1, 3))
    assert a.sum(keepdim=np.bool_(True)).shape == (1, 1, 1)
    assert a.std(ddof=1).numpy() == a.std(ddof=1.0).numpy()
    assert a.std().numpy() == a.std(ddof=0.0).numpy()
    assert outcome(lambda: a.permute_dims([2, 0, 1])) == outcome(lambda: a.permute_dims((2, 0, 1)))
    assert outcome(lambda: a.unsqueeze(0)) == outcome(lambda: a.insert_dim(0))
    assert a.squeeze().shape == (2, 3) and a.remove_dim(1).shape == (2, 3)
    assert a.clamp() is a and a.clamp(None, None) is a
    assert a.log(None).numpy().tobytes() == a.log().numpy().tobytes()


# ---- operators ----

BINARY_OPERATORS = [
    (operator.add, "add", "add"),
    (operator.sub, "sub", "subtract"),
    (operator.mul, "mul", "multiply"),
    (operator.truediv, "truediv", "divide"),
    (operator.floordiv, "floordiv", "floor_divide"),
    (operator.pow, "pow", "power"),
    (operator.lshift, "lshift", "bitwise_left_shift"),
    (operator.rshift, "rshift", "bitwise_right_shift"),
    (operator.and_, "and", "bitwise_and"),
    (operator.or_, "or", "bitwise_or"),
    (operator.xor, "xor", "bitwise_xor"),
]

# (operator, function, function of the swapped comparison that `3 op a` becomes)
COMPARISONS = [
    (operator.lt, "less", "greater"),
    (operator.le, "less_equal", "greater_equal"),
    (operator.eq, "equal", "equal"),
    (operator.ne, "not_equal", "not_equal"),
    (operator.gt, "greater", "less"),
    (operator.ge, "greater_equal", "less_equal"),
]


def test_protocol_slots_are_exactly_these():
    binary = {f"__{r}{n}__" for _, n, _ in BINARY_OPERATORS for r in ("", "r")}
    comparisons = {f"__{op.__name__}__" for op, _, _ in COMPARISONS}
    protocol = {"__neg__", "__pos__", "__abs__", "__invert__", "__bool__", "__len__", "__getitem__", "__iter__",
                "__repr__", "__str__", "__hash__", "__array__", "__array_ufunc__"}
    dunders = {n for n in vars(kol.Array) if n.startswith("__")} - {"__doc__", "__module__"}
    assert dunders == binary | comparisons | protocol
    assert kol.Array.__hash__ is None and kol.Array.__array_ufunc__ is None
    assert str(inspect.signature(kol.Array.__array__)) == "(self, /, dtype=None, copy=None)"
    # Nothing private: the diagnostics are a module function that `__all__` does not list.
    assert not [n for n in vars(kol.Array) if n.startswith("_") and not n.startswith("__")]


@pytest.mark.parametrize("op, slot, function", BINARY_OPERATORS)
def test_binary_operators_keep_the_written_order(op, slot, function):
    a = kol.asarray(np.array([5, 7], dtype=np.int32))
    f = getattr(kol, function)
    assert outcome(lambda: op(a, 3)) == outcome(lambda: f(a, 3))
    assert outcome(lambda: op(3, a)) == outcome(lambda: f(3, a))
    assert outcome(lambda: op(a, a)) == outcome(lambda: f(a, a))
    # An operand the function refuses raises its error; the slot never answers NotImplemented.
    assert outcome(lambda: getattr(kol.Array, f"__{slot}__")(a, "s")) == outcome(lambda: f(a, "s"))
    assert outcome(lambda: getattr(kol.Array, f"__r{slot}__")(a, "s")) == outcome(lambda: f("s", a))


def test_operator_values_and_refusals():
    a = kol.asarray(np.array([5, 7]))
    assert (a - 1).numpy().tolist() == [4, 6] and (1 - a).numpy().tolist() == [-4, -6]
    assert (2 ** a).numpy().tolist() == [32.0, 128.0]
    for call in (lambda: pow(a, 2, 5), lambda: pow(2, a, 5), lambda: kol.Array.__pow__(a, 2, 5)):
        with pytest.raises(NotImplementedError, match=re.escape("modulo argument to pow() is not supported")):
            call()
    assert outcome(lambda: pow(a, 2, None)) == outcome(lambda: kol.power(a, 2))
    for other in (None, "s"):
        with pytest.raises(ValueError, match="Unsupported dtype"):
            a == other
    with pytest.raises(ValueError, match="Unsupported dtype"):
        a + "s"
    for call in (lambda: a % 2, lambda: a @ a, lambda: divmod(a, 2)):
        with pytest.raises(TypeError):
            call()
    b = a
    b += 1
    assert b is not a and a.numpy().tolist() == [5, 7] and b.numpy().tolist() == [6, 8]


@pytest.mark.parametrize("op, function, swapped", COMPARISONS)
def test_comparisons(op, function, swapped):
    a = kol.asarray(np.array([1, 3, 5]))
    r = op(a, 3)
    assert isinstance(r, kol.Array) and r.dtype == np.bool_
    assert outcome(lambda: r) == outcome(lambda: getattr(kol, function)(a, 3))
    assert outcome(lambda: op(3, a)) == outcome(lambda: getattr(kol, swapped)(a, 3))


# NumPy operands on either side: NumPy defers to the array's slots (the class sets
# `__array_ufunc__ = None`), so every operator gives a lazy kol.Array by kol's rules.
NUMPY_OPERANDS = [
    np.array([-7, 7], dtype=np.int64),
    np.array([[3], [-2]], dtype=np.int8),  # broadcast against the array
    np.array(3, dtype=np.uint16),  # 0-d
    np.float32(2.5),
    np.int16(-3),
    np.uint8(2),
    np.bool_(True),
]


def values(r):
    assert isinstance(r, kol.Array)
    return r.dtype, r.shape, r.numpy().tobytes()


@pytest.mark.parametrize("x", NUMPY_OPERANDS, ids=lambda x: f"{type(x).__name__}-{x.dtype}-{np.shape(x)}")
def test_numpy_operands_on_either_side_use_the_kol_functions(x):
    a = kol.asarray(np.array([2, 3], dtype=np.int32))
    for op, _, function in BINARY_OPERATORS:
        f = getattr(kol, function)
        assert outcome(lambda: op(x, a)) == outcome(lambda: f(x, a)), function
        assert outcome(lambda: op(a, x)) == outcome(lambda: f(a, x)), function
    for op, function, _ in COMPARISONS:
        f = getattr(kol, function)
        assert values(op(x, a)) == values(f(x, a)), function
        assert values(op(a, x)) == values(f(a, x)), function


def test_numpy_on_the_left_follows_kol_not_numpy():
    x = np.array([-7, 7])
    a = kol.asarray(np.array([2, 2]))
    q = x // a
    assert isinstance(q, kol.Array)
    assert q.numpy().tolist() == kol.floor_divide(x, a).numpy().tolist() == [-3, 3]
    assert (x // np.array([2, 2])).tolist() == [-4, 3]  # NumPy's own rule, which does not apply
    assert isinstance(x == a, kol.Array) and isinstance(np.float64(1.0) < a, kol.Array)
    # NumPy's ufuncs called directly refuse the array (NumPy's documented answer to the opt-out).
    for call in (lambda: np.add(x, a), lambda: np.negative(a), lambda: np.equal(a, x)):
        with pytest.raises(TypeError):
            call()


def test_unary_operators():
    a = kol.asarray(np.array([5, -7], dtype=np.int16))
    assert outcome(lambda: -a) == outcome(lambda: kol.negative(a))
    assert outcome(lambda: abs(a)) == outcome(lambda: kol.absolute(a))
    assert outcome(lambda: ~a) == outcome(lambda: kol.bitwise_not(a))
    assert (+a) is a


def test_arrays_stay_unhashable():
    with pytest.raises(TypeError):
        hash(kol.asarray(np.zeros(2)))
