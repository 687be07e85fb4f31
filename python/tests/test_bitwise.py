"""The bitwise and logical functions and the operators & | ^ << >> ~: every rule on every width
against Python's integers (random values, amounts from -2W to 2W, on every layout), NumPy where it
agrees, the dispatch tables' promotions and refusals, bool bytes other than 0 and 1, and the
functions' signatures."""

import inspect
import re

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits, check_against_numpy, check_binary_against_numpy

INTEGERS = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"]


def width(dt):
    return np.dtype(dt).itemsize * 8


def wrap(value, dt):
    """A Python int reduced to the range of integer dtype `dt` (two's complement)."""
    w = width(dt)
    value &= (1 << w) - 1
    if np.dtype(dt).kind == "i" and value >> (w - 1):
        value -= 1 << w
    return value


def elementwise(rule, dt):
    """A reference over NumPy arrays computing `rule` on Python ints, giving dtype `dt`."""
    def ref(*arrays):
        arrays = np.broadcast_arrays(*arrays)
        flat = [a.ravel().tolist() for a in arrays]
        return np.array([rule(*v) for v in zip(*flat)], dtype=dt).reshape(arrays[0].shape)
    return ref


def values(dt, seed, shape=(7, 53)):
    """Edge values, single bits and random patterns with runs of zeros, so that the counts take
    every value."""
    info = np.iinfo(dt)
    w = width(dt)
    rng = np.random.default_rng(seed)
    edges = [0, 1, 2, 3, info.max, info.max - 1, info.min, info.min + 1] + [wrap(1 << i, dt) for i in range(w)]
    n = int(np.prod(shape))
    out = [wrap(int(rng.integers(0, 1 << 62)) << int(rng.integers(0, 64)) >> int(rng.integers(0, 64)), dt)
           for _ in range(n)]
    out[:len(edges)] = edges
    return rng.permutation(np.array(out, dtype=dt)).reshape(shape)


def shift_amounts(dt, seed, shape=(7, 53)):
    """The amounts -2W..2W that the dtype holds, then random ones."""
    w = width(dt)
    low = -2 * w if np.dtype(dt).kind == "i" else 0
    base = list(range(low, 2 * w + 1))
    info = np.iinfo(dt)
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    out = (base * n)[:n]
    out[len(base):] = [int(v) for v in rng.integers(info.min, info.max, n - len(base), dtype=dt, endpoint=True)]
    return rng.permutation(np.array(out, dtype=dt)).reshape(shape)


def rotate_amounts(seed, shape=(7, 53)):
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    base = list(range(0, 130)) + [2**32 - 1, 2**32 - 2, 2**31]
    out = base + [int(v) for v in rng.integers(0, 2**32, n - len(base))]
    return np.array(rng.permutation(out[:n]), dtype=np.uint32).reshape(shape)


def rotl(a, r, dt):
    w = width(dt)
    u, s = a % (1 << w), r % w
    return wrap((u << s) | (u >> (w - s)), dt)


def bits(a, dt):
    return a % (1 << width(dt))


# ---- every rule on every width against Python's integers ----

@pytest.mark.parametrize("dt", INTEGERS)
def test_binary_rules_against_python_integers(dt):
    w = width(dt)
    x, y = values(dt, 1), values(dt, 2)
    s, r = shift_amounts(dt, 3), rotate_amounts(4)
    cases = [
        (kol.bitwise_and, x, y, lambda a, b: wrap(a & b, dt)),
        (kol.bitwise_or, x, y, lambda a, b: wrap(a | b, dt)),
        (kol.bitwise_xor, x, y, lambda a, b: wrap(a ^ b, dt)),
        # Python's % gives the non-negative remainder, also for negative amounts.
        (kol.bitwise_left_shift, x, s, lambda a, b: wrap(a << (b % w), dt)),
        # Python's >> on a signed value is arithmetic, on a non-negative one logical.
        (kol.bitwise_right_shift, x, s, lambda a, b: wrap(a >> (b % w), dt)),
        (kol.bitwise_rotate_left, x, r, lambda a, b: rotl(a, b, dt)),
        (kol.bitwise_rotate_right, x, r, lambda a, b: rotl(a, w - b % w, dt)),
    ]
    for fn, a, b, rule in cases:
        check_binary_against_numpy(fn, elementwise(rule, dt), a, b)


@pytest.mark.parametrize("dt", INTEGERS)
def test_unary_rules_against_python_integers(dt):
    w = width(dt)
    x = values(dt, 5, (7, 41))
    cases = [
        (kol.bitwise_not, dt, lambda a: wrap(~a, dt)),
        (kol.count_ones, "u4", lambda a: bin(bits(a, dt)).count("1")),
        (kol.count_zeros, "u4", lambda a: w - bin(bits(a, dt)).count("1")),
        (kol.leading_zeros, "u4", lambda a: w - bits(a, dt).bit_length()),
        (kol.trailing_zeros, "u4", lambda a: (bits(a, dt) & -bits(a, dt)).bit_length() - 1 if a else w),
        (kol.reverse_bits, dt, lambda a: wrap(int(format(bits(a, dt), f"0{w}b")[::-1], 2), dt)),
        (kol.swap_bytes, dt, lambda a: wrap(int.from_bytes(bits(a, dt).to_bytes(w // 8, "little"), "big"), dt)),
    ]
    for fn, out, rule in cases:
        check_against_numpy(fn, elementwise(rule, out), x)


# ---- NumPy where it agrees ----

@pytest.mark.parametrize("dt", INTEGERS + ["?"])
def test_logic_agrees_with_numpy(dt):
    x = values(dt, 6) if dt != "?" else np.random.default_rng(6).integers(0, 2, (7, 53)).astype(bool)
    y = values(dt, 7) if dt != "?" else np.random.default_rng(7).integers(0, 2, (7, 53)).astype(bool)
    check_binary_against_numpy(kol.bitwise_and, np.bitwise_and, x, y)
    check_binary_against_numpy(kol.bitwise_or, np.bitwise_or, x, y)
    check_binary_against_numpy(kol.bitwise_xor, np.bitwise_xor, x, y)
    check_against_numpy(kol.bitwise_not, np.invert, x)
    if dt != "?":
        # Within the width NumPy shifts as we do (beyond it NumPy gives 0 or -1).
        s = np.resize(np.arange(width(dt), dtype=dt), x.shape)
        check_binary_against_numpy(kol.bitwise_left_shift, np.left_shift, x, s)
        check_binary_against_numpy(kol.bitwise_right_shift, np.right_shift, x, s)
        # NumPy counts the bits of a signed value's magnitude, we those of its pattern.
        if hasattr(np, "bitwise_count") and np.dtype(dt).kind == "u":
            check_against_numpy(kol.count_ones, lambda v: np.bitwise_count(v).astype(np.uint32), x)


@pytest.mark.parametrize("dt", INTEGERS + ["?", "f2", "f4", "f8", "c8", "c16"])
def test_logical_agrees_with_numpy(dt):
    rng = np.random.default_rng(8)
    raw = rng.integers(-2, 3, (5, 37))
    x = raw.astype(dt)
    y = np.roll(raw, 3).astype(dt)
    if np.dtype(dt).kind in "fc":
        x.flat[:6] = [0.0, -0.0, np.nan, np.inf, -np.inf, 0.5]
    check_binary_against_numpy(kol.logical_and, np.logical_and, x, y)
    check_binary_against_numpy(kol.logical_or, np.logical_or, x, y)
    check_binary_against_numpy(kol.logical_xor, np.logical_xor, x, y)
    check_against_numpy(kol.logical_not, np.logical_not, x)
    # Operands of two dtypes are cast to bool each on its own.
    check_binary_against_numpy(kol.logical_and, np.logical_and, x, raw.astype("i2"))


# ---- pinned values ----

@pytest.mark.parametrize("fn, a, b, want", [
    (kol.bitwise_left_shift, np.int8(64), np.int8(1), -128),
    (kol.bitwise_left_shift, np.int8(1), np.int8(-1), -128),
    (kol.bitwise_left_shift, np.uint8(255), np.uint8(9), 254),
    (kol.bitwise_left_shift, np.int64(1), np.int64(64), 1),
    (kol.bitwise_right_shift, np.int8(-128), np.int8(8), -128),
    (kol.bitwise_right_shift, np.int8(100), np.int8(-6), 25),
    (kol.bitwise_right_shift, np.uint8(128), np.uint8(7), 1),
    (kol.bitwise_right_shift, np.uint64(2**64 - 1), np.uint64(64), 2**64 - 1),
    (kol.bitwise_rotate_left, np.uint8(0x81), np.uint32(2**32 - 1), 0xC0),
    (kol.bitwise_rotate_left, np.uint16(0x8001), np.uint32(17), 3),
    (kol.bitwise_rotate_right, np.int32(1), np.uint32(2**32 - 1), 2),
    (kol.bitwise_rotate_right, np.int64(1), np.uint32(32), 2**32),
])
def test_pinned_binary_values(fn, a, b, want):
    assert fn(a, b).item() == want


# ---- bool bytes ----

def test_bool_bytes_other_than_0_and_1_are_true():
    x = np.array([0, 1, 2, 255, 128, 0], dtype=np.uint8).view(np.bool_)
    y = np.array([0, 0, 4, 1, 0, 3], dtype=np.uint8).view(np.bool_)
    for result in (~kol.asarray(x), kol.bitwise_not(x), kol.logical_not(x)):
        assert result.numpy().view(np.uint8).tolist() == [1, 0, 0, 0, 0, 1]
    assert kol.bitwise_and(x, y).numpy().view(np.uint8).tolist() == [0, 0, 1, 1, 0, 0]
    assert kol.bitwise_or(x, y).numpy().view(np.uint8).tolist() == [0, 1, 1, 1, 1, 1]
    assert kol.logical_xor(x, y).numpy().view(np.uint8).tolist() == [0, 1, 0, 0, 1, 1]


# ---- dispatch ----

u8 = np.array([1, 2], dtype=np.uint8)
BOOLS = np.array([True, False])


@pytest.mark.parametrize("fn, a, b, dtype", [
    (kol.bitwise_and, u8, u8, "uint8"),
    (kol.bitwise_and, u8, 1, "int16"),  # the first entry admitting a weak signed int is i16
    (kol.bitwise_and, u8, np.array([1], dtype=np.uint16), "uint16"),
    (kol.bitwise_and, np.array([1], dtype=np.int8), np.array([1], dtype=np.uint16), "int32"),
    (kol.bitwise_or, np.array([1], dtype=np.int8), u8, "int16"),
    (kol.bitwise_or, np.array([1], dtype=np.uint32), np.array([1], dtype=np.int32), "int64"),
    (kol.bitwise_or, BOOLS, 1, "int8"),
    (kol.bitwise_and, BOOLS, BOOLS, "bool"),
    (kol.bitwise_xor, True, True, "bool"),
    (kol.bitwise_and, 1, 2, "int64"),  # two weak operands count as 64-bit
    (kol.bitwise_and, True, 5, "int64"),
    (kol.bitwise_left_shift, u8, 1, "int16"),
    (kol.bitwise_left_shift, np.array([1], dtype=np.int32), 1, "int32"),
    (kol.bitwise_left_shift, BOOLS, BOOLS, "uint8"),  # the shift tables have no bool entry
    (kol.bitwise_right_shift, BOOLS, True, "uint8"),
    (kol.bitwise_rotate_left, u8, u8, "uint8"),
    (kol.bitwise_rotate_left, np.array([1], dtype=np.int64), True, "int64"),
    (kol.bitwise_rotate_right, BOOLS, np.array([1, 2], dtype=np.uint32), "int8"),
    (kol.bitwise_rotate_right, 5, np.array([1], dtype=np.uint32), "int8"),
    (kol.logical_and, np.array([0.5], dtype=np.float32), np.array([0], dtype=np.int32), "bool"),
    (kol.logical_xor, np.array([1j]), 0.0, "bool"),
])
def test_result_dtypes(fn, a, b, dtype):
    assert fn(a, b).dtype == np.dtype(dtype)


def refused(name, names):
    return pytest.raises(RuntimeError, match=re.escape(f"Op {name} does not support operands with dtypes [{names}]"))


@pytest.mark.parametrize("fn, a, b, names", [
    (kol.bitwise_xor, np.array([1], dtype=np.uint64), np.array([1], dtype=np.int64), "u64, i64"),
    (kol.bitwise_and, np.array([1], dtype=np.uint64), 1, "u64, int"),
    (kol.bitwise_left_shift, np.array([1], dtype=np.uint64), np.array([1], dtype=np.int8), "u64, i8"),
    (kol.bitwise_or, np.array([1.0], dtype=np.float32), u8, "f32, u8"),
    (kol.bitwise_and, u8, 1.5, "u8, float"),
    (kol.bitwise_rotate_left, u8, 3, "u8, int"),
    (kol.bitwise_rotate_left, u8, -1, "u8, int"),
    (kol.bitwise_rotate_left, u8, np.array([3], dtype=np.int32), "u8, i32"),
    (kol.bitwise_rotate_right, u8, np.array([3], dtype=np.uint64), "u8, u64"),
    (kol.bitwise_rotate_left, np.array([1.0]), np.uint32(1), "f64, u32"),
])
def test_refused_pairs(fn, a, b, names):
    with refused(fn.__name__, names):
        fn(a, b)


# A Python int beside an array is a bit pattern: it keeps the array's type and is cut to the
# low bits of the entry's type, whatever its value (2**63 and above count as unsigned).
@pytest.mark.parametrize("fn, a, b, want", [
    (kol.bitwise_and, np.array([-5, 7], dtype=np.int64), 2**64 - 1, [-5, 7]),
    (kol.bitwise_xor, np.array([-1, 5], dtype=np.int8), 0xFF, [0, -6]),
    (kol.bitwise_right_shift, np.array([-32768], dtype=np.int16), 70000, [-32768]),  # 70000 % 16 == 0
    (kol.bitwise_and, np.array([-1], dtype=np.int32), 0xFFFF0000, [-65536]),
    (kol.bitwise_rotate_left, np.array([0x81], dtype=np.uint8), 2**63 + 1, [3]),
    (kol.bitwise_rotate_right, np.array([1], dtype=np.uint32), 2**64 - 1, [2]),
    (kol.bitwise_or, np.array([1, 0x80], dtype=np.uint8), 2**64 - 2, [255, 254]),
    (kol.bitwise_left_shift, np.array([3], dtype=np.int8), -7, [6]),  # -7 & 7 == 1
    (kol.bitwise_and, np.array([-1], dtype=np.int16), -(2**40) + 0x1234, [0x1234]),
])
def test_python_ints_are_bit_patterns(fn, a, b, want):
    r = fn(a, b)
    assert r.dtype == a.dtype and r.numpy().tolist() == want
    # Python's integers as the oracle: the int reduced to the dtype, then the rule.
    w, x = width(a.dtype), [int(v) for v in a]
    rule = {kol.bitwise_and: lambda p, q: p & q, kol.bitwise_or: lambda p, q: p | q,
            kol.bitwise_xor: lambda p, q: p ^ q,
            kol.bitwise_left_shift: lambda p, q: p << (q % w), kol.bitwise_right_shift: lambda p, q: p >> (q % w),
            kol.bitwise_rotate_left: lambda p, q: rotl(p, q, a.dtype),
            kol.bitwise_rotate_right: lambda p, q: rotl(p, w - q % w, a.dtype)}[fn]
    amount = wrap(b, "u4") if fn in (kol.bitwise_rotate_left, kol.bitwise_rotate_right) else wrap(b, a.dtype)
    assert [wrap(rule(v, amount), a.dtype) for v in x] == want


def test_python_int_bit_patterns_through_operators():
    x = kol.asarray(np.array([-1, 5], dtype=np.int8))
    for r in (x ^ 0xFF, 0xFF ^ x):
        assert r.dtype == np.int8 and r.numpy().tolist() == [0, -6]
    assert (x & 2**64 - 1).numpy().tolist() == [-1, 5]
    assert (x << 2**63 + 1).dtype == np.int8  # 2**63 + 1 is a u64 pattern, cut to i8: 1
    assert (x << 2**63 + 1).numpy().tolist() == [-2, 10]


def test_one_operand_tables():
    assert kol.bitwise_not(5).item() == -6 and kol.bitwise_not(5).dtype == np.int64
    assert kol.count_ones(2**63).item() == 1  # the u64 entry
    assert kol.count_ones(u8).dtype == np.uint32 and kol.count_ones(np.int64(-1)).item() == 64
    assert kol.swap_bytes(u8).numpy().tolist() == [1, 2]
    assert kol.logical_not(0.0).item() is True
    assert kol.logical_or(0, float("nan")).item() is True
    for fn in (kol.count_ones, kol.count_zeros, kol.leading_zeros, kol.trailing_zeros, kol.reverse_bits,
               kol.swap_bytes):
        with refused(fn.__name__, "bool"):
            fn(BOOLS)
        with refused(fn.__name__, "f16"):
            fn(np.array([1], dtype=np.float16))
    with refused("count_ones", "float"):
        kol.count_ones(1.0)
    with refused("count_ones", "bool"):
        kol.count_ones(True)
    with refused("bitwise_not", "f32"):
        kol.bitwise_not(np.array([1], dtype=np.float32))
    struct = np.zeros(2, dtype=[("x", "i4"), ("y", "f4")])
    with pytest.raises(RuntimeError, match=re.escape("Op logical_not does not support operands with dtypes [")):
        kol.logical_not(struct)
    with pytest.raises(RuntimeError, match=re.escape("Op logical_and does not support operands with dtypes [")):
        kol.logical_and(struct, u8)


# ---- operators and calls ----

def test_operators_call_the_functions_in_written_order():
    x = kol.asarray(np.array([1, 6], dtype=np.int32))
    for op, fn in [(lambda p, q: p & q, kol.bitwise_and), (lambda p, q: p | q, kol.bitwise_or),
                   (lambda p, q: p ^ q, kol.bitwise_xor), (lambda p, q: p << q, kol.bitwise_left_shift),
                   (lambda p, q: p >> q, kol.bitwise_right_shift)]:
        assert_same_bits(op(x, 3).numpy(), fn(x, 3).numpy())
        assert_same_bits(op(3, x).numpy(), fn(3, x).numpy())
        assert_same_bits(op(x, x).numpy(), fn(x, x).numpy())
    assert (3 << x).numpy().tolist() == [6, 192]
    assert (100 >> x).numpy().tolist() == [50, 1]
    assert_same_bits((~x).numpy(), np.array([-2, -7], dtype=np.int32))
    with refused("bitwise_and", "i32, float"):
        x & 1.5
    with refused("bitwise_not", "f64"):
        ~kol.asarray(np.array([1.0]))
    for name in ("bitwise_and", "count_ones", "logical_not", "bitwise_rotate_left"):
        assert not hasattr(kol.Array, name)


def test_arguments_and_broadcasting():
    x = np.array([[1], [2], [3]], dtype=np.uint8)
    assert kol.bitwise_and(a=x, b=np.uint8(3)).numpy().tolist() == [[1], [2], [3]]
    assert kol.count_ones(array=x).dtype == np.uint32
    with pytest.raises(TypeError):
        kol.bitwise_and(x)
    with pytest.raises(TypeError):
        kol.count_ones(x, x)
    assert kol.bitwise_or(x, np.zeros(4, dtype=np.uint8)).shape == (3, 4)
    with pytest.raises(RuntimeError, match="operands could not be broadcast together"):
        kol.bitwise_or(np.zeros(3, dtype=np.uint8), np.zeros(4, dtype=np.uint8))
    with pytest.raises(OverflowError, match="Integer value is too large to fit in 64 bits"):
        kol.bitwise_and(x, 2**64)


BINARY = ["bitwise_and", "bitwise_or", "bitwise_xor", "bitwise_left_shift", "bitwise_right_shift",
          "bitwise_rotate_left", "bitwise_rotate_right", "logical_and", "logical_or", "logical_xor"]
UNARY = ["bitwise_not", "count_ones", "count_zeros", "leading_zeros", "trailing_zeros", "reverse_bits",
         "swap_bytes", "logical_not"]


def test_signatures_and_summaries():
    for name in BINARY:
        assert str(inspect.signature(getattr(kol, name))) == "(a, b)"
    for name in UNARY:
        assert str(inspect.signature(getattr(kol, name))) == "(array)"
    assert kol.bitwise_left_shift.__doc__.splitlines()[0] == "Element-wise left shift (`a << b`)."
    assert kol.count_ones.__doc__.splitlines()[0] == \
        "Counts the number of set bits (`1`s) in each element (population count)."
    assert "Rotation amount. Must be castable to `u32`." in kol.bitwise_rotate_left.__doc__


# ---- the tables as grids ----

GRID_KINDS = ["?", "u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8"]

# Result dtype of (row a, column b) for and, or and xor; "--" where no entry admits the pair.
LOGIC_GRID = """
?  u1 i1 u2 i2 u4 i4 u8 i8
u1 u1 i2 u2 i2 u4 i4 u8 i8
i1 i2 i1 i4 i2 i8 i4 -- i8
u2 u2 i4 u2 i4 u4 i4 u8 i8
i2 i2 i2 i4 i2 i8 i4 -- i8
u4 u4 i8 u4 i8 u4 i8 u8 i8
i4 i4 i4 i4 i4 i8 i4 -- i8
u8 u8 -- u8 -- u8 -- u8 --
i8 i8 i8 i8 i8 i8 i8 -- i8
"""
# The shifts: the same but for two bools (no bool entry).
SHIFT_GRID = "u1" + LOGIC_GRID.strip()[1:]
# The rotations: the value keeps its type (bool takes the first entry, i8); the amount must be
# castable to u32.
ROTATE_GRID = """
i1 i1 -- i1 -- i1 -- -- --
u1 u1 -- u1 -- u1 -- -- --
i1 i1 -- i1 -- i1 -- -- --
u2 u2 -- u2 -- u2 -- -- --
i2 i2 -- i2 -- i2 -- -- --
u4 u4 -- u4 -- u4 -- -- --
i4 i4 -- i4 -- i4 -- -- --
u8 u8 -- u8 -- u8 -- -- --
i8 i8 -- i8 -- i8 -- -- --
"""


def result_grid(fn):
    rows = []
    for ka in GRID_KINDS:
        row = []
        for kb in GRID_KINDS:
            try:
                row.append(fn(np.ones(2, dtype=ka), np.ones(2, dtype=kb)).dtype.str[1:].replace("b1", "?"))
            except RuntimeError:
                row.append("--")
        rows.append(" ".join(f"{c:2}" for c in row).rstrip())
    return rows


@pytest.mark.parametrize("fn, grid", [
    (kol.bitwise_and, LOGIC_GRID), (kol.bitwise_or, LOGIC_GRID), (kol.bitwise_xor, LOGIC_GRID),
    (kol.bitwise_left_shift, SHIFT_GRID), (kol.bitwise_right_shift, SHIFT_GRID),
    (kol.bitwise_rotate_left, ROTATE_GRID), (kol.bitwise_rotate_right, ROTATE_GRID),
])
def test_promotion_grids(fn, grid):
    assert result_grid(fn) == [" ".join(f"{c:2}" for c in line.split()).rstrip() for line in grid.strip().splitlines()]
