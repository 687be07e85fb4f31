"""Iterations generated from the steps users write (iterations.py) read in work linear in their
depth on every read path, with NumPy's values.

Each seed's chain is read at depths D and 4 D, whole, in windows, into a slice of a larger `out=`,
compacted and written, once with the default bound on kept results (the chain's levels all fit)
and once with a bound below two levels (`SMALL_BOUND`), so that the reads past the bound run too.
Counted from the read context of the chain's array (`kol._diagnostics(a, "read_stats")`), never
timed:
- a whole read at 4 D evaluates at most `GROWTH` times the elements and decodes at most `GROWTH`
  times the blocks it does at D (a chain whose cost grew with the square of the depth takes 16
  times, one that doubled per level thousands);
- every other read costs at most `PATH_SLACK` times the whole read of the same chain: a window's
  halo may grow with the depth, its cost never past the whole.
The values are NumPy's loop's, bit for bit where the step holds no float reduction.
"""

import numpy as np
import pytest

import kol
from iterations import FORMS, Iteration, KolOps, NumpyOps, read_paths

SEEDS = range(64)
D = 6
GROWTH = 5.0
PATH_SLACK = 1.25
# 40 x 56 f64 is 17,920 bytes a level: the small bound keeps less than two.
SMALL_BOUND = 32 << 10
BOUNDS = {"default bound": None, "small bound": SMALL_BOUND}
# The pieces every read is made in, and the compaction's: fixed, so that the counts are the same on
# every machine (by default they follow its caches).
READ_SIZE = 32 << 10


def test_the_seeds_cover_every_form():
    used = set().union(*(Iteration(seed).forms for seed in SEEDS))
    assert used == set(FORMS)


def read_counted(seed, depth, bound, read):
    """A fresh chain of `seed` at `depth`, read by `read`: the values, NumPy's, and the counts."""
    it = Iteration(seed, read_size=READ_SIZE)
    a, want = it.build(depth)
    if bound is not None:
        kol._diagnostics(a, "kept_results_bound", bound)
    got = read(a)
    stats = kol._diagnostics(a, "read_stats")
    return it, got, want, stats["evaluated_elements"], stats["decodes"]


# Seeds some of whose read paths still cost more than their whole read, with the paths: open
# faults, each expected to fail on those paths alone, and failing the test once it passes, so
# that it leaves this list. None is open now.
COSTLIER_PATHS: dict[tuple[int, int | None], str] = {}


@pytest.mark.parametrize("bound", BOUNDS.values(), ids=BOUNDS.keys())
@pytest.mark.parametrize("seed", SEEDS)
def test_a_generated_iteration_reads_in_work_linear_in_its_depth(seed, bound):
    whole = {}
    costlier_paths = []
    known = COSTLIER_PATHS.get((seed, bound))
    for depth in (D, 4 * D):
        shape = Iteration(seed).shape
        for name, (read, region) in read_paths(shape, READ_SIZE).items():
            it, got, want, evaluated, decodes = read_counted(seed, depth, bound, read)
            want = want[region] if region else want
            if it.exact:
                assert np.array_equal(got, want), (depth, name)
            else:
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12, err_msg=f"{depth} {name}")
            if name == "whole":
                whole[depth] = (evaluated, decodes)
                continue
            costlier = (evaluated > PATH_SLACK * whole[depth][0], decodes > PATH_SLACK * whole[depth][1] + 1)
            if any(costlier) and known is not None and name.startswith(known):
                costlier_paths.append((depth, name, evaluated, whole[depth][0], decodes, whole[depth][1]))
                continue
            assert not costlier[0], (depth, name, evaluated, whole[depth][0])
            assert not costlier[1], (depth, name, decodes, whole[depth][1])
    (ev_d, dec_d), (ev_4d, dec_4d) = whole[D], whole[4 * D]
    assert ev_4d <= GROWTH * ev_d, (ev_d, ev_4d)
    assert dec_4d <= GROWTH * dec_d, (dec_d, dec_4d)
    if known is not None:
        assert costlier_paths, f"its {known} reads cost no more than its whole read now: take it off the list"
        pytest.xfail(f"{known} reads cost more than the whole read: {costlier_paths[:2]}")


# Steps users wrote that once grew faster than their depth, read whole from NumPy memory in pieces
# of NAMED_PIECE bytes with NAMED_BOUND on kept results (as a read of 1000 x 1000 f64 is on the
# machines of this kind), beside NumPy's loop: (lib, x, constants) -> the next x.
NAMED_STEPS = {
    "shift-in row": lambda lib, x, c: lib.cat([c["zero row"], lib.sl(x, 0, None, -1)], 0) * 0.5 + x * 0.5,
    "Dirichlet rows": lambda lib, x, c: lib.cat(
        [c["zero row"], (lib.sl(x, 0, None, -2) + lib.sl(x, 0, 2, None)) * 0.5, c["zero row"]], 0),
    "where over NumPy arrays": lambda lib, x, c: lib.where(c["mask"], c["b"], x * 0.5 + lib.roll(x, 1, 0) * 0.5),
    "shift-in column": lambda lib, x, c: lib.cat([c["zero column"], lib.sl(x, 1, None, -1)], 1) * 0.5 + x * 0.5,
    "upwind join of slices": lambda lib, x, c: lib.cat(
        [lib.sl(x, 0, None, 1), lib.sl(x, 0, 1, None) - (lib.sl(x, 0, 1, None) - lib.sl(x, 0, None, -1)) * 0.3], 0),
    "periodic join of slices": lambda lib, x, c: lib.cat([lib.sl(x, 0, 1, None), lib.sl(x, 0, None, 1)], 0) * 0.5
    + x * 0.5,
}
NAMED_N = 1000
NAMED_PIECE = 128 << 10
NAMED_BOUND = 32 << 20
NAMED_DEPTH = 10


@pytest.mark.parametrize("name", NAMED_STEPS)
def test_a_named_step_reads_in_work_linear_in_its_depth(name):
    rng = np.random.default_rng(7)
    n = NAMED_N
    start = rng.uniform(-1.0, 1.0, (n, n))
    consts = {"zero row": np.zeros((1, n)), "zero column": np.zeros((n, 1)), "mask": rng.random((n, n)) < 0.5,
              "b": rng.uniform(size=(n, n))}
    # Every operand in NumPy memory, given the pieces (a NumPy array's own follow the caches).
    pieces = {"read_size": (NAMED_PIECE, NAMED_PIECE)}
    kol_consts = {k: kol.asarray(v, params=pieces) for k, v in consts.items()}
    step = NAMED_STEPS[name]
    evaluated = {}
    for depth in (NAMED_DEPTH, 4 * NAMED_DEPTH):
        x, want = kol.asarray(start, params=pieces), start
        for _ in range(depth):
            x, want = step(KolOps, x, kol_consts), step(NumpyOps, want, consts)
        kol._diagnostics(x, "kept_results_bound", NAMED_BOUND)
        assert np.array_equal(x.numpy(), want)
        evaluated[depth] = kol._diagnostics(x, "read_stats")["evaluated_elements"] / x.size
    assert evaluated[4 * NAMED_DEPTH] <= GROWTH * evaluated[NAMED_DEPTH], evaluated
