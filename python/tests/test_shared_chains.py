"""Chains that name their nodes more than once read in time linear in the chain, however deep and
wide, with results equal to NumPy's on every read path; shallow arrays read on the smallest thread
stacks Python starts. Each case runs in a child process (shared_chain_child.py) with a timeout:
a chain whose cost doubled per level would take hours, while each of these reads takes well under
a second. Reductions that several readers read give each the bits of the reduction's whole read."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import kol
from numpy_oracle import assert_same_bits

CHILD = pathlib.Path(__file__).with_name("shared_chain_child.py")


def run_child(what):
    done = subprocess.run([sys.executable, str(CHILD), what], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, f"the child exited with {done.returncode}:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout)


def test_chains_that_name_nodes_twice_read_on_every_path():
    report = run_child("chains")
    odd = {(chain, read): outcome for chain, reads in report.items() for read, outcome in reads.items()
           if outcome != "value"}
    assert not odd
    assert len(report) == 11


def test_chains_that_read_nodes_through_views_read_on_every_path():
    report = run_child("view_chains")
    odd = {(chain, read): outcome for chain, reads in report.items() for read, outcome in reads.items()
           if outcome != "value"}
    assert not odd
    assert len(report) == 2 * 13 + 2 * 6 + 2


def test_shallow_reads_run_on_small_thread_stacks():
    report = run_child("small_stacks")
    assert {name: outcome for name, outcome in report.items() if outcome != "value"} == {}
    assert len(report) == 2 * 4 + 6  # the shallow reads on both stacks, every path of a chain on 64 KiB


# Reductions read by several readers, in process: a reduction's bits depend on its input and the
# element only, so every reader gets the bits of the reduction's whole read, wherever the plan
# computes the reduction's input and however the readers split the reduction.

# One tile for the whole of x, on every machine: the fold's order is then the same everywhere.
ONE_TILE = {"read_size": (1 << 16, 1 << 16)}


def wide_f32(shape, nans):
    """f32 values over six decades; with `nans`, every third a quiet NaN whose payload is its index,
    so that a fold's order shows in the payload it ends with."""
    rng = np.random.default_rng(1)
    a = (rng.standard_normal(shape) * 10 ** rng.uniform(-3, 3, shape)).astype(np.float32)
    if nans:
        bits = a.reshape(-1).view(np.uint32)
        at = np.arange(0, a.size, 3)
        bits[at] = np.uint32(0x7FC00000) | (at + 1).astype(np.uint32)
    return a


# Keep-dim reductions of x (1000 x 2) to one row of 2, over an input that the plan computes.
REDUCTIONS = {
    "sum(flip(x), 0)": lambda x: kol.sum(kol.flip(x, dim=0), 0, keepdim=True),
    "mean(x * 1, 0)": lambda x: kol.mean(x * 1, 0, keepdim=True),
    "sum(flip(x).T, 1).T": lambda x: kol.permute_dims(
        kol.sum(kol.permute_dims(kol.flip(x, dim=0), (1, 0)), 1, keepdim=True), (1, 0)),
}
# Readers that split the row, each reading its columns apart, and the same split in NumPy.
SPLITS = {
    "roll": (lambda s: kol.roll(s, 1, dim=1), lambda s: np.roll(s, 1, 1)),
    "join of slices": (
        lambda s: kol.concatenate([kol.slice(s, (slice(None), slice(1, 2))), kol.slice(s, (slice(None), slice(0, 1)))], 1),
        lambda s: np.concatenate([s[:, 1:2], s[:, 0:1]], 1)),
}


@pytest.mark.parametrize("nans", [False, True], ids=["finite", "nan payloads"])
@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("reduction", REDUCTIONS)
def test_every_reader_of_a_reduction_gets_the_bits_of_its_own_read(reduction, split, nans):
    x = kol.asarray(wide_f32((1000, 2), nans), params=ONE_TILE)
    s = REDUCTIONS[reduction](x)
    lazy, eager = SPLITS[split]
    v = lazy(s)
    whole = s.numpy()
    # The split's columns hold the whole read's bits, alone and beside the whole in one chain.
    assert_same_bits(v.numpy(), eager(whole))
    assert_same_bits((v + s).numpy(), eager(whole) + whole)
