"""Chains of any depth: every operation on them gives NumPy's value or RecursionError, on the main
thread and on a thread with a small stack, leaves the arrays usable and leaks nothing; dropping any
chain is safe. Each case runs in a child process (deep_chain_child.py), so that a crash fails the
test rather than the run."""

import json
import pathlib
import subprocess
import sys

CHILD = pathlib.Path(__file__).with_name("deep_chain_child.py")


def run_child(*args):
    done = subprocess.run([sys.executable, str(CHILD), *map(str, args)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"the child exited with {done.returncode}:\n{done.stderr[-3000:]}"
    return done.stdout


def test_every_operation_gives_the_value_or_recursion_error():
    report = json.loads(run_child("chains", 200, 1000, 10_000, 100_000))
    odd = {}
    for thread, kinds in report.items():
        for kind, outcomes in kinds.items():
            for depth, ops in outcomes.items():
                for op, outcome in ops.items() if isinstance(ops, dict) else [("", ops)]:
                    if outcome not in ("value", "deep"):
                        odd[thread, kind, depth, op] = outcome
    assert not odd
    # Chains of the length people write by hand evaluate on the main thread, whatever their kind.
    refused = [kind for kind, outcomes in report["main"].items() if "deep" in outcomes["200"].values()]
    assert not refused


def test_dropping_a_chain_of_a_million_nodes():
    assert run_child("drop", 1_000_000).strip() == "dropped"
