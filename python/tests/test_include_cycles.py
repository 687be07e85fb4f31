"""The include-cycle check (tools/check-include-cycles) on small trees written here.

Each tree is named by its top folder `t`, so files include one another as "t/...". A cycle is
reported with the folders it joins and the include lines along it; includes within one folder or
out of the tree are no edges; a parent and its own subfolder are two folders.
"""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-include-cycles"


def run(tmp_path, files):
    root = tmp_path / "t"
    root.mkdir()
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{i}"\n' for i in includes) + "int x;\n")
    out = subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)
    return out.returncode, out.stdout


@pytest.mark.parametrize("files", [
    {"a/x.h": ["t/b/y.h", "t/a/z.h", "fmt/core.h"], "a/z.h": ["t/a/x.h"], "b/y.h": ["t/c.h"], "c.h": []},
    {"a/x.cpp": ["t/a/b/y.h"], "a/b/y.h": ["other/a/x.h"]},
    {},
], ids=["layered", "out-of-tree", "empty"])
def test_no_cycle(tmp_path, files):
    code, out = run(tmp_path, files)
    assert code == 0, out
    assert "no include cycle" in out


def test_cycles_are_reported_with_their_include_lines(tmp_path):
    code, out = run(tmp_path, {
        # a -> b -> c -> a through headers and a source file; d <-> its own subfolder d/e.
        "a/x.h": ["t/b/y.h"],
        "b/y.h": ["t/u.h", "t/c/z.h"],
        "c/z.cpp": ["t/a/x.h"],
        "d/p.h": ["t/d/e/q.h"],
        "d/e/q.h": ["t/d/p.h"],
        "u.h": [],
    })
    assert code == 1
    assert "include cycle between 3 folders: a, b, c" in out
    assert "a -> b -> c -> a" in out
    assert 'c/z.cpp:1: #include "t/a/x.h"' in out
    assert "include cycle between 2 folders: d, d/e" in out


def test_usage_errors(tmp_path):
    assert subprocess.run([sys.executable, SCRIPT], capture_output=True).returncode == 2
    assert subprocess.run([sys.executable, SCRIPT, str(tmp_path / "missing")], capture_output=True).returncode == 2
