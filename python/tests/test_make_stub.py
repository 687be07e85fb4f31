"""The build's check of undefined symbols in python/stub/make_stub.py, run as the build runs it,
with a stand-in for nm that prints a listing written here (or with no nm at all): every failure is a
line per fault on stderr and exit status 1, never a traceback. And the API reference that
make_stub.py writes beside the stub, made again here from the installed module's description data:
the tree's docs/api.md must be that text, and it lists every described name once.
"""

import ctypes
import difflib
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

import kol

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "stub" / "make_stub.py"
API = pathlib.Path(__file__).resolve().parents[2] / "docs" / "api.md"


def run(tmp_path, nm):
    # The library is never opened: the check fails before it is loaded.
    return subprocess.run([sys.executable, SCRIPT, "libdescribe.so", str(tmp_path), nm],
                          capture_output=True, text=True)


def fake_nm(tmp_path, listing, status=0, stderr=""):
    nm = tmp_path / "nm"
    nm.write_text(f"#!{sys.executable}\nimport sys\nsys.stdout.write({listing!r})\nsys.stderr.write({stderr!r})\n"
                  f"sys.exit({status})\n")
    nm.chmod(0o755)
    return str(nm)


def test_symbols_of_ours_defined_nowhere_are_named_rows_with_their_line(tmp_path):
    listing = "".join(f"                 U {s}\n" for s in [
        "PyLong_FromLong",
        "kol::ops::RowOf<kol::ops::NamedRows1, kol::ops::unary::CbrtKernel>::row",
        "kol::ops::v2::RowOf<kol::ops::v2::NamedRows2, kol::ops::binary::HypotKernel>::row",
        "kol::ops::NotRowOf<int>::row",
        "kol::storage::read_all(int)",
    ]) + "0000000000001000 T kol::ops::RowOf<kol::ops::NamedRows1, kol::ops::unary::SqrtKernel>::row\n"
    out = run(tmp_path, fake_nm(tmp_path, listing))
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        "make_stub.py: missing row: add `template struct RowOf<NamedRows1, unary::CbrtKernel>;` in a source of "
        "the kernel's family",
        "make_stub.py: missing row: add `template struct RowOf<NamedRows2, binary::HypotKernel>;` in namespace "
        "kol::ops::v2, in a source of the kernel's family",
        "make_stub.py: used but defined nowhere: kol::ops::NotRowOf<int>::row",
        "make_stub.py: used but defined nowhere: kol::storage::read_all(int)",
    ]


@pytest.mark.parametrize("nm, message", [
    ("CMAKE_NM-NOTFOUND", "make_stub.py: CMake found no nm (CMAKE_NM-NOTFOUND) to list the undefined symbols of "
                          "libdescribe.so"),
    ("/nonexistent/nm", "make_stub.py: cannot run /nonexistent/nm to list the undefined symbols of libdescribe.so: "
                        "No such file or directory"),
    ("failing", "make_stub.py: {nm} failed on libdescribe.so: nm: libdescribe.so: no such file"),
    ("silent", "make_stub.py: {nm} failed on libdescribe.so: exit status 3"),
], ids=["cmake-found-none", "no-such-program", "failing", "failing-silently"])
def test_an_nm_that_cannot_list_is_one_line(tmp_path, nm, message):
    if nm == "failing":
        nm = fake_nm(tmp_path, "", 1, "nm: libdescribe.so: no such file\nsecond line\n")
    elif nm == "silent":
        nm = fake_nm(tmp_path, "", 3)
    out = run(tmp_path, nm)
    assert out.returncode == 1
    assert out.stderr == message.format(nm=nm) + "\n"


def installed_descriptions():
    lib = ctypes.CDLL(kol.__file__)
    count = ctypes.c_size_t.in_dll(lib, "kol_description_count").value
    texts = (ctypes.c_char_p * (count + 1)).in_dll(lib, "kol_descriptions")
    return [json.loads(texts[i].decode("utf-8")) for i in range(count)]


def api_reference():
    spec = importlib.util.spec_from_file_location("make_stub", SCRIPT)
    make_stub = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_stub)
    return make_stub.api_reference(installed_descriptions())


def test_the_committed_api_reference_is_the_one_the_tables_make():
    made = api_reference()
    committed = API.read_text(encoding="utf-8")
    if committed != made:
        diff = difflib.unified_diff(committed.splitlines(), made.splitlines(), "docs/api.md", "made", lineterm="", n=1)
        pytest.fail("docs/api.md differs from the API reference the module's tables make; regenerate it with "
                    "`make api-reference`\n" + "\n".join(list(diff)[:40]), pytrace=False)


def test_the_api_reference_lists_every_described_name_once():
    items = installed_descriptions()
    names = [item["name"] for item in items if item["kind"] != "typed_dict"]
    names += [f["name"] for item in items if item["kind"] == "typed_dict" for f in item["fields"]]
    entries = [line.split("`")[1] for line in api_reference().splitlines() if line.startswith("- `")]
    # An entry opens with its qualified name: `kol.name(...`, `Array.name -> ...`, `field: ...`.
    listed = [entry.removeprefix("kol.").split("(")[0].split(" ")[0].split(":")[0] for entry in entries]
    assert sorted(listed) == sorted(names)
