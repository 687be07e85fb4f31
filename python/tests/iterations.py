"""Seeded iterations of the steps users write, built alike in kol and in NumPy.

`Iteration(seed)` draws one step from the forms users combine: elementwise arithmetic with Python
and NumPy scalars; arrays in NumPy memory (a full array, a row, a column, a bool mask) and
compressed arrays (default and narrow blocks), named again at every step and in either operand
position; rolls and flips along each dim; stencils of slices; joins of slices and of constant rows
or columns (boundary rows, shifted-in rows, upwind steps, pads, periodic joins); `where` with the
update in either branch; keep-dim reductions broadcast back; casts; permute and reshape round
trips; two arrays updated together (leapfrog). `build(depth)` repeats the step `depth` times over
the same start and returns the kol chain and NumPy's loop over the same values.

The step is a tree of terms, written once against a small set of operations (`KolOps`,
`NumpyOps`), so both libraries evaluate the same expression in the same order: the values agree
bit for bit unless the step holds a float reduction (`exact` says which). Every term keeps values
bounded (weights that sum to 1, factors in [0, 1]), so deep chains stay finite.
"""

from __future__ import annotations

import dataclasses
import io
from typing import Any, Callable

import numpy as np

import kol

FORMS = (
    "python scalar", "numpy scalar", "numpy full", "numpy row", "numpy column", "numpy mask",
    "compressed", "compressed narrow", "operand first", "roll", "flip", "stencil", "shift-in",
    "boundary rows", "upwind", "pad", "periodic join", "where then", "where else", "computed mask",
    "keep-dim mean", "keep-dim max", "cast", "permute", "reshape", "leapfrog", "start compressed",
)


class KolOps:
    @staticmethod
    def roll(a, shift, dim):
        return kol.roll(a, shift, dim)

    @staticmethod
    def flip(a, dim):
        return kol.flip(a, dim)

    @staticmethod
    def sl(a, dim, start, stop):
        index = (slice(None),) * dim + (slice(start, stop),)
        return kol.slice(a, index)

    @staticmethod
    def cat(parts, dim):
        return kol.concatenate(parts, dim)

    @staticmethod
    def where(m, a, b):
        return kol.where(m, a, b)

    @staticmethod
    def mean(a, dim):
        return kol.mean(a, dim, keepdim=True)

    @staticmethod
    def max(a, dim):
        return kol.max(a, dim, keepdim=True)

    @staticmethod
    def cast(a, dtype):
        return kol.cast(a, dtype)

    @staticmethod
    def t(a):
        return kol.permute_dims(a, (1, 0))

    @staticmethod
    def reshape(a, shape):
        return kol.reshape(a, shape)

    @staticmethod
    def greater(a, b):
        return kol.greater(a, b)


class NumpyOps:
    @staticmethod
    def roll(a, shift, dim):
        return np.roll(a, shift, dim)

    @staticmethod
    def flip(a, dim):
        return np.flip(a, dim)

    @staticmethod
    def sl(a, dim, start, stop):
        index = (slice(None),) * dim + (slice(start, stop),)
        return a[index]

    @staticmethod
    def cat(parts, dim):
        return np.concatenate(parts, dim)

    @staticmethod
    def where(m, a, b):
        return np.where(m, a, b)

    @staticmethod
    def mean(a, dim):
        return np.mean(a, dim, keepdims=True)

    @staticmethod
    def max(a, dim):
        return np.max(a, dim, keepdims=True)

    @staticmethod
    def cast(a, dtype):
        return a.astype(dtype)

    @staticmethod
    def t(a):
        return np.transpose(a, (1, 0))

    @staticmethod
    def reshape(a, shape):
        return np.reshape(a, shape)

    @staticmethod
    def greater(a, b):
        return np.greater(a, b)


@dataclasses.dataclass
class Const:
    """One operand named at every step: its value in NumPy and what the kol chain names."""

    np: Any
    kol: Any

    def of(self, lib):
        return self.kol if lib is KolOps else self.np


# A term: (lib, x, y) -> an array of the state's shape, from the states x and y.
Term = Callable[[Any, dict, Any, Any], Any]


class Iteration:
    """One seeded chain: its step, its start and the forms it uses."""

    def __init__(self, seed: int, shape=(40, 56), narrow=(16, 4), read_size=None):
        self.seed = seed
        self.shape = shape
        self.forms: set[str] = set()
        self.exact = True
        self.leapfrog = False
        # The step is drawn from one generator and the values from another, so that a seed names
        # the same chain at every shape.
        self._rng = np.random.default_rng(seed)
        self._values = np.random.default_rng([seed, 1])
        self._narrow = narrow
        # Given, every leaf kol makes is read in pieces of `read_size` bytes, so that the reads'
        # pieces and tiles are the same on every machine (else they follow its caches).
        self._read_size = None if read_size is None else {"read_size": (read_size, read_size)}
        self._consts: dict[str, Const] = {}
        rng = self._rng
        rows, cols = shape
        start = self._values.uniform(-1.0, 1.0, shape)
        self._start = Const(start, self._leaf(start, "start"))
        other = self._values.uniform(-1.0, 1.0, shape)
        self._other = Const(other, self._leaf(other, "start"))
        self.leapfrog = rng.random() < 0.15
        # A step with a float reduction compares to NumPy within rounding, so no mask is computed
        # from the state there (a rounding apart would flip a branch).
        self._reduces = rng.random() < 0.3
        self.exact = not self._reduces
        if self.leapfrog:
            self.forms.add("leapfrog")
        self._step = self._combination(depth=0)
        if self.leapfrog:
            self._step_y = self._combination(depth=0)

    # ---- constants ----

    def _leaf(self, value, role):
        """The kol side of a NumPy value named by the chain: NumPy memory as it is, wrapped, or
        compressed in default or narrow blocks."""
        kind = self._rng.choice(["memory", "wrapped", "compressed", "narrow"] if role != "mask"
                                else ["memory", "wrapped", "compressed"])
        fixed = self._read_size or {}
        if role == "start":
            if kind in ("compressed", "narrow"):
                self.forms.add("start compressed")
                params = {"block_shape": self._narrow} if kind == "narrow" else {}
                return kol.compact(value, params={**params, **fixed} or None)
            return kol.asarray(value, params=fixed or None)
        if kind == "compressed":
            self.forms.add("compressed")
            return kol.compact(value, params=fixed or None)
        if kind == "narrow":
            self.forms.add("compressed narrow")
            block = tuple(min(b, n) for b, n in zip(self._narrow, value.shape))
            return kol.compact(value, params={"block_shape": block, **fixed})
        return value if kind == "memory" else kol.asarray(value, params=fixed or None)

    def _const(self, name) -> Const:
        """A constant of the chain, made at its first use and named again at every step."""
        if name in self._consts:
            return self._consts[name]
        rows, cols = self.shape
        shapes = {"full": (rows, cols), "row": (1, cols), "column": (rows, 1), "full T": (cols, rows),
                  "zero row": (1, cols), "zero column": (rows, 1), "edge row": (1, cols), "edge column": (rows, 1)}
        if name == "mask":
            value = self._values.random(self.shape) < 0.5
            self.forms.add("numpy mask")
            c = Const(value, self._leaf(value, "mask"))
        else:
            value = np.zeros(shapes[name]) if name.startswith("zero") else self._values.uniform(0.0, 1.0, shapes[name])
            self.forms.add({"full": "numpy full", "full T": "numpy full", "row": "numpy row",
                            "column": "numpy column"}.get(name, "numpy row" if "row" in name else "numpy column"))
            c = Const(value, self._leaf(value, "const"))
        self._consts[name] = c
        return c

    # ---- the step ----

    def _scalar(self, value):
        if self._rng.random() < 0.5:
            self.forms.add("numpy scalar")
            return np.float64(value)
        self.forms.add("python scalar")
        return float(value)

    def _combination(self, depth) -> Term:
        """A weighted sum of two or three terms whose weights add up to 1."""
        rng = self._rng
        n = int(rng.integers(2, 4))
        terms = [self._term(depth) for _ in range(n)]
        factors = [self._factor() for _ in range(n)]
        weights = [self._scalar(1.0 / n) for _ in range(n)]

        def combine(lib, x, y):
            total = None
            for term, factor, w in zip(terms, factors, weights):
                part = factor(lib, term(lib, x, y)) * w
                total = part if total is None else total + part
            return total

        return combine

    def _factor(self):
        """What a term is multiplied by: nothing, or a constant in [0, 1] on either side."""
        rng = self._rng
        kind = rng.choice(["none", "full", "row", "column"])
        if kind == "none":
            return lambda lib, t: t
        const = self._const(kind)
        if rng.random() < 0.5:
            self.forms.add("operand first")
            return lambda lib, t: const.of(lib) * t
        return lambda lib, t: t * const.of(lib)

    def _term(self, depth) -> Term:
        rng = self._rng
        kinds = ["x", "roll", "flip", "stencil", "shift-in", "boundary rows", "upwind", "pad", "periodic join",
                 "keep-dim mean", "keep-dim max", "where", "cast", "permute", "reshape"]
        if not self._reduces:
            kinds.remove("keep-dim mean")
        if depth > 0:
            kinds = kinds[:9]
        kind = str(rng.choice(kinds))
        dim = int(rng.integers(0, 2))
        if kind != "x" and kind != "where":
            self.forms.add(kind)
        if kind == "x":
            return self._x()
        if kind == "roll":
            shift = int(rng.choice([1, -1, 2, 3]))
            x = self._x()
            return lambda lib, s, y: lib.roll(x(lib, s, y), shift, dim)
        if kind == "flip":
            x = self._x()
            return lambda lib, s, y: lib.flip(x(lib, s, y), dim)
        if kind == "stencil":
            x = self._x()

            def stencil(lib, s, y):
                v = x(lib, s, y)
                inner = (lib.sl(v, dim, None, -2) + lib.sl(v, dim, 2, None)) * 0.5
                return lib.cat([lib.sl(v, dim, None, 1), inner, lib.sl(v, dim, -1, None)], dim)

            return stencil
        if kind == "shift-in":
            edge = self._edge(dim)
            x = self._x()
            return lambda lib, s, y: lib.cat([edge.of(lib), lib.sl(x(lib, s, y), dim, None, -1)], dim)
        if kind == "boundary rows":
            edge = self._edge(dim)
            x = self._x()

            def boundary(lib, s, y):
                v = x(lib, s, y)
                inner = (lib.sl(v, dim, None, -2) + lib.sl(v, dim, 2, None)) * 0.5
                return lib.cat([edge.of(lib), inner, edge.of(lib)], dim)

            return boundary
        if kind == "upwind":
            x = self._x()
            k = self._scalar(0.3)

            def upwind(lib, s, y):
                v = x(lib, s, y)
                tail = lib.sl(v, dim, 1, None)
                return lib.cat([lib.sl(v, dim, None, 1), tail - (tail - lib.sl(v, dim, None, -1)) * k], dim)

            return upwind
        if kind == "pad":
            x = self._x()

            def pad(lib, s, y):
                v = x(lib, s, y)
                padded = lib.cat([lib.sl(v, dim, None, 1), v, lib.sl(v, dim, -1, None)], dim)
                return lib.sl(padded, dim, None, -2)

            return pad
        if kind == "periodic join":
            x = self._x()
            return lambda lib, s, y: lib.cat([lib.sl(x(lib, s, y), dim, 1, None), lib.sl(x(lib, s, y), dim, None, 1)], dim)
        if kind == "keep-dim mean":
            x = self._x()
            return lambda lib, s, y: (x(lib, s, y) - lib.mean(x(lib, s, y), dim)) * 0.5
        if kind == "keep-dim max":
            x = self._x()
            return lambda lib, s, y: lib.max(x(lib, s, y), dim) * 0.5 + x(lib, s, y) * 0.5
        if kind == "where":
            inner = self._term(depth + 1)
            x = self._x()
            mask = self._mask()
            if rng.random() < 0.5:
                self.forms.add("where then")
                return lambda lib, s, y: lib.where(mask(lib, s, y), inner(lib, s, y), x(lib, s, y))
            self.forms.add("where else")
            return lambda lib, s, y: lib.where(mask(lib, s, y), x(lib, s, y), inner(lib, s, y))
        inner = self._term(depth + 1)
        if kind == "cast":
            return lambda lib, s, y: lib.cast(lib.cast(inner(lib, s, y), np.float32), np.float64)
        if kind == "permute":
            full_t = self._const("full T")
            return lambda lib, s, y: lib.t(lib.t(inner(lib, s, y)) * full_t.of(lib))
        rows, cols = self.shape
        full_t = self._const("full T")
        return lambda lib, s, y: lib.reshape(lib.reshape(inner(lib, s, y), (cols, rows)) * full_t.of(lib), (rows, cols))

    def _x(self) -> Term:
        """The state, or (leapfrog) either of the two states."""
        if self.leapfrog and self._rng.random() < 0.5:
            return lambda lib, s, y: y
        return lambda lib, s, y: s

    def _edge(self, dim) -> Const:
        kind = self._rng.choice(["zero", "edge"])
        return self._const(f"{kind} {'row' if dim == 0 else 'column'}")

    def _mask(self) -> Term:
        if self._reduces or self._rng.random() < 0.7:
            mask = self._const("mask")
            return lambda lib, s, y: mask.of(lib)
        self.forms.add("computed mask")
        return lambda lib, s, y: lib.greater(s, 0.25)

    # ---- the chain ----

    def chain(self, lib, depth):
        """The state after `depth` steps: a lazy kol chain (`KolOps`) or NumPy's loop (`NumpyOps`)."""
        x = self._start.of(lib)
        y = self._other.of(lib)
        for _ in range(depth):
            if self.leapfrog:
                x, y = y, self._step_y(lib, self._step(lib, x, y), y)
            else:
                x = self._step(lib, x, y)
        return x

    def build(self, depth):
        """The chain of `depth` steps in kol and NumPy's loop over the same values."""
        return self.chain(KolOps, depth), self.chain(NumpyOps, depth)


def windows(shape):
    """Regions of a read in windows: the corners, the middle of each edge and the middle."""
    rows, cols = shape
    r, c = max(1, rows // 4), max(1, cols // 4)
    spans = {"start": (0, r), "middle": (rows // 2 - r // 2, rows // 2 - r // 2 + r), "end": (rows - r, rows)}
    cspans = {"start": (0, c), "middle": (cols // 2 - c // 2, cols // 2 - c // 2 + c), "end": (cols - c, cols)}
    return {f"{a}/{b}": (slice(*spans[a]), slice(*cspans[b])) for a in spans for b in cspans}


def read_paths(shape, read_size=None):
    """Each way a user reads a chain, as name -> (function of the chain returning the values read,
    the region they cover). Given `read_size`, the compaction and the archive are made in pieces
    of that many bytes."""
    fixed = {} if read_size is None else {"read_size": (read_size, read_size)}
    rows, cols = shape
    paths: dict[str, tuple[Callable[[Any], np.ndarray], tuple]] = {"whole": (lambda a: a.numpy(), ())}
    for name, region in windows(shape).items():
        paths[f"window {name}"] = ((lambda a, region=region: a.numpy(region)), region)

    def into_out(a):
        big = np.full((rows + 3, cols + 5), np.nan)
        view = big[1:rows + 1, 2:cols + 2]
        a.numpy(out=view)
        return view

    def written(a):
        buf = io.BytesIO()
        kol.write_array(a, buf, params={"block_shape": (16, shape[1]), **fixed})
        buf.seek(0)
        return kol.read_array(buf).numpy()

    paths["into a slice of out"] = (into_out, ())
    paths["compacted"] = ((lambda a: kol.compact(a, params={"block_shape": (16, 16), **fixed}).numpy()), ())
    paths["written"] = (written, ())
    return paths
