"""What a read leaves resident once its result is dropped: the array keeps its read context, whose
pool holds at most a small fixed working set of free buffers, not the read's peak (which for this
chain is many times its output), and what many arrays give back when dropped reaches the system. Measured in a child process (read_memory_child.py) on a fresh interpreter;
in sanitizer builds, whose allocator keeps what is freed in quarantine, only the pool is checked."""

import json
import pathlib
import subprocess
import sys

from kol_build import SANITIZER

CHILD = pathlib.Path(__file__).with_name("read_memory_child.py")
WORKING_SET = 1 << 20  # ReadContext::kPoolKeptBytes
RESIDENT_BOUND = 32 << 20  # the peak of a read of this chain is some 150 MiB


def test_a_read_leaves_its_working_set_resident_not_its_peak():
    done = subprocess.run([sys.executable, str(CHILD)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"the child exited with {done.returncode}:\n{done.stderr[-3000:]}"
    report = json.loads(done.stdout)
    assert report["equal"] == [True, True]
    assert all(0 < pooled <= WORKING_SET for pooled in report["pooled"])
    assert 0 < report["pooled_each"] <= WORKING_SET
    if not SANITIZER:
        assert all(resident <= RESIDENT_BOUND for resident in report["resident"]), report["resident"]
        # 40 working sets, and the allocator's own slack; each array's peak was some 24 MiB.
        assert report["live"] <= 40 * WORKING_SET + RESIDENT_BOUND, report["live"]
        assert report["dropped"] <= RESIDENT_BOUND, report["dropped"]
