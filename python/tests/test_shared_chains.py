"""Chains that name their nodes more than once read in time linear in the chain, however deep and
wide, with results equal to NumPy's on every read path; shallow arrays read on the smallest thread
stacks Python starts. Each case runs in a child process (shared_chain_child.py) with a timeout:
a chain whose cost doubled per level would take hours, while each of these reads takes well under
a second."""

import json
import pathlib
import subprocess
import sys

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
    assert len(report) == 2 * 13 + 2


def test_shallow_reads_run_on_small_thread_stacks():
    report = run_child("small_stacks")
    assert {name: outcome for name, outcome in report.items() if outcome != "value"} == {}
    assert len(report) == 2 * 4 + 6  # the shallow reads on both stacks, every path of a chain on 64 KiB
