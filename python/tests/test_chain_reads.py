"""Reads of chains whose operands lie in another stride order than the result (transposed and
permuted views over memory and over compressed blocks), and of chains that name one node several
times."""

from types import SimpleNamespace

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits

# One element size each: 1, 2, 4, 8 and 16 bytes.
SIZES = ["u1", "i2", "f4", "f8", "c16"]


def values(rng, shape, dtype):
    x = rng.integers(0, 100, size=shape).astype(dtype)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.integers(-50, 50, size=shape)
    return x


def reads(r, want, where):
    """Every way of reading `r`: whole, windows that cut the tiles, into C and Fortran arrays."""
    assert_same_bits(r.numpy(), want, f"{where} full")
    for w in [tuple(slice(1, e - 2) for e in want.shape), tuple(slice(e // 3, min(e, e // 3 + 9)) for e in want.shape)]:
        assert_same_bits(r.numpy(w), want[w], f"{where} {w}")
    for order in "CF":
        out = np.zeros(want.shape, dtype=want.dtype, order=order)
        assert r.numpy(out=out) is out
        assert_same_bits(out, want, f"{where} out {order}")


@pytest.mark.parametrize("dtype", SIZES)
@pytest.mark.parametrize("shape, perm", [
    ((130, 70), (1, 0)), ((9, 70, 66), (2, 0, 1)), ((70, 3, 65), (2, 1, 0)), ((66, 20, 9), (1, 2, 0)),
])
def test_permuted_operands_match_numpy(dtype, shape, perm):
    rng = np.random.default_rng(35)
    x = values(rng, shape, dtype)
    view = np.transpose(x, perm)
    y = values(rng, view.shape, dtype)
    blocks = tuple(min(e, b) for e, b in zip(shape, (16, 32, 8)))
    for name, a in [("memory", kol.asarray(x)), ("compressed", kol.compact(x, params={"block_shape": blocks}))]:
        t = kol.permute_dims(a, perm)
        reads(t + kol.asarray(y), view + y, f"{name} permuted + contiguous")
        reads(kol.asarray(y) - t, y - view, f"{name} contiguous - permuted")
        if np.dtype(dtype).kind != "c":
            reads(kol.square(t), np.square(view), f"{name} unary")
        # Both operands transposed alike: the result's own order is then the odd one out.
        reads(t * kol.permute_dims(kol.asarray(x), perm), view * view, f"{name} both permuted")


def test_transposed_operands_over_row_strips_match_numpy():
    """Over row strips every piece of `A.T` cuts every block of A, and A here is larger than the
    blocks a read keeps on any machine: the read lays the transposed node out in its destination
    first, and the rest of the chain, which may read that node elsewhere too, reads as ever."""
    rng = np.random.default_rng(12)
    n = 1400
    a, b = rng.standard_normal((n, n)), rng.standard_normal((n, n))
    strips = {"block_shape": (1, n)}
    A, B = kol.compact(a, params=strips), kol.compact(b, params=strips)
    y, yn = A * 2.0, a * 2.0
    reads(A.T + B, a.T + b, "A.T + B")
    reads(y.T + y, yn.T + yn, "y.T + y")
    reads(A.T + kol.flip(A.T, 0) * B, a.T + np.flip(a.T, 0) * b, "A.T + flip(A.T) * B")
    reads((A.T * 100.0 + B).cast(np.int64), (a.T * 100.0 + b).astype(np.int64), "cast to i8")
    reads(kol.compact(A.T) + B, a.T + b, "compacted A.T + B")


def test_deep_rolls_and_flips_past_the_bound_match_numpy():
    """Each step reads a roll of the last, beside a flip of it: read in bands, each band keeps for
    the next what that one reads again, and is computed beside its mirror, which the read writes
    ahead of its pieces; every path reads NumPy's bits (windows, into C and Fortran arrays)."""
    n, depth = 1500, 60
    f = np.random.default_rng(5).normal(size=(n, n))
    steps = {
        "max(roll) + flip": (lambda L, x: x - L.max1(L.roll(x, 1, 0)) * 0.5 + L.flip(x, 0) * 0.1),
        "roll 3": (lambda L, x: L.roll(x, 3, 0) * 0.5 + x * 0.5),
    }
    K = SimpleNamespace(roll=kol.roll, flip=kol.flip, max1=lambda x: kol.max(x, dim=1, keepdim=True))
    N = SimpleNamespace(roll=np.roll, flip=np.flip, max1=lambda x: np.max(x, axis=1, keepdims=True))
    for name, step in steps.items():
        x, want = kol.asarray(f), f
        for _ in range(depth):
            x, want = step(K, x), step(N, want)
        reads(x, want, name)


def test_a_node_named_many_times_is_read_at_once():
    x0 = np.array([1.0, -2.5, 3.25, 0.0])
    x = kol.asarray(x0)
    for _ in range(30):
        x = x + x  # 2**30 paths to x0: read path by path, this would not finish
    want = x0 * 2.0**30
    assert_same_bits(x.numpy(), want)
    assert_same_bits(x.numpy((slice(1, 3),)), want[1:3])
    out = np.zeros(4)
    assert x.numpy(out=out) is out
    assert_same_bits(out, want)
    assert_same_bits(kol.compact(x).numpy(), want)
    assert_same_bits(kol.sum(x).numpy(), np.sum(want))


@pytest.mark.parametrize("source", ["memory", "compressed"])
def test_nodes_named_twice_give_numpys_bits(source):
    rng = np.random.default_rng(7)
    f = rng.standard_normal((300, 700))
    a = kol.asarray(f) if source == "memory" else kol.compact(f, params={"block_shape": (32, 64)})
    m = a.mean()
    d = a - m
    dn = f - m.numpy()
    reads(d * d, dn * dn, "d * d")
    reads(d * d - d, dn * dn - dn, "d * d - d")
    # Two views of one node over the same region, and over different ones.
    reads(d.T * d.T + d.T, dn.T * dn.T + dn.T, "views")
    reads(kol.slice(d, (slice(1, None),)) - kol.slice(d, (slice(None, -1),)), dn[1:] - dn[:-1], "shifted")
    pos = d > 0
    reads(kol.where(pos, d, -d) + kol.where(pos, 1.0, d), np.where(dn > 0, dn, -dn) + np.where(dn > 0, 1.0, dn),
          "where")
    assert_same_bits(kol.compact(d * d).numpy(), dn * dn)
