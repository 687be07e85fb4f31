"""The machine-readable descriptions exported beside the module entry, and what the extension
exports and links: every Python-visible item has exactly one description; each matches the live
object (`inspect.signature`, `__doc__`); the annotations the functions publish; only the entry
points and the description data are exported; no shared library beyond libzstd and the C/C++
runtime is needed; the params dict's type for checkers, from the parser's table; and the type stub
made from the descriptions is installed as the stub-only package kol-stubs, with nothing else beside
the module."""

import ctypes
import importlib.metadata
import inspect
import io
import json
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import kol
from kol_build import SANITIZER_LIBRARIES

SO = pathlib.Path(kol.__file__)


def descriptions():
    lib = ctypes.CDLL(str(SO))  # the loaded module itself
    count = ctypes.c_size_t.in_dll(lib, "kol_description_count").value
    texts = (ctypes.c_char_p * (count + 1)).in_dll(lib, "kol_descriptions")
    assert texts[count] is None
    return [json.loads(texts[i].decode("utf-8")) for i in range(count)]


ITEMS = descriptions()
BY_NAME = {item["name"]: item for item in ITEMS}
# Types that exist for type checkers only have no runtime object.
VISIBLE = [item for item in ITEMS if item["kind"] != "typed_dict"]


def live(name):
    obj = kol
    for part in name.split("."):
        obj = getattr(obj, part) if obj is kol else vars(obj)[part]
    return obj


def test_every_visible_item_has_one_description():
    assert len(BY_NAME) == len(ITEMS)
    # The module's members in registration order, each class member after the class.
    assert [item["name"] for item in VISIBLE if "." not in item["name"]] == kol.__all__
    # What the interpreter adds to every class of its own accord is not described.
    own = {"__doc__", "__module__", "__new__"}
    members = {"Array." + n for n in vars(kol.Array) if n not in own}
    assert {n for n in BY_NAME if n.startswith("Array.")} == members


CALLABLE = [item for item in ITEMS if item["kind"] in ("function", "method")]


@pytest.mark.parametrize("item", CALLABLE, ids=[item["name"] for item in CALLABLE])
def test_callable_matches_the_live_signature_and_docstring(item):
    obj = live(item["name"])
    params = list(inspect.signature(obj).parameters.values())
    assert [p.name for p in params] == [p["name"] for p in item["parameters"]]
    assert [p.kind.name.lower() for p in params] == [p["kind"] for p in item["parameters"]]
    for p, d in zip(params, item["parameters"]):
        assert ("default" in d) == (p.default is not inspect.Parameter.empty), p.name
        if "default" in d:
            assert repr(p.default) == d["default"]
    if "doc" in item:
        assert obj.__doc__ == item["doc"]
    else:
        assert item["name"].split(".")[-1].startswith("__")  # special methods keep the interpreter's doc


def test_values_match_the_live_objects():
    for item in ITEMS:
        if item["kind"] == "property":
            assert isinstance(live(item["name"]), type(kol.Array.shape))
            assert live(item["name"]).__doc__ == item["doc"]
        elif item["kind"] == "class":
            assert live(item["name"]).__doc__ == item["doc"]
        elif item["kind"] == "attribute" and "." not in item["name"]:
            assert isinstance(getattr(kol, item["name"]), str) and item["returns"] == "str"
    assert kol.Array.__hash__ is None and BY_NAME["Array.__hash__"]["returns"] == "typing.ClassVar[None]"


INDEX = "typing.SupportsIndex"
INDICES = f"{INDEX} | tuple[{INDEX}, ...]"


@pytest.mark.parametrize("name, annotations, returns", [
    ("sqrt", {"array": "typing.Any"}, "Array"),
    ("log", {"array": "typing.Any", "base": "typing.SupportsFloat | typing.SupportsIndex | None"}, "Array"),
    ("insert_dim", {"array": "typing.Any", "dim": INDICES}, "Array"),
    ("broadcast", {"array": "typing.Any", "shape": INDICES}, "Array"),
    ("reshape", {"array": "typing.Any", "shape": INDICES}, "Array"),
    ("squeeze", {"array": "typing.Any", "dim": f"{INDICES} | None"}, "Array"),
    ("permute_dims", {"array": "typing.Any", "dims": f"typing.Sequence[{INDEX}] | None"}, "Array"),
    ("swapdims", {"array": "typing.Any", "dim0": INDEX, "dim1": INDEX}, "Array"),
    ("roll", {"array": "typing.Any", "shift": INDEX, "dim": f"{INDEX} | None"}, "Array"),
    ("tile", {"array": "typing.Any", "repeats": INDEX, "dim": f"{INDEX} | None"}, "Array"),
    ("concatenate", {"arrays": "typing.Sequence[typing.Any]", "dim": INDEX}, "Array"),
    ("bitwise_and", {"a": "typing.Any", "b": "typing.Any"}, "Array"),
    ("std", {"array": "typing.Any", "dim": f"{INDICES} | None", "keepdim": "bool",
             "ddof": "typing.SupportsFloat | typing.SupportsIndex"}, "Array"),
    ("argmax", {"array": "typing.Any", "dim": f"{INDEX} | None", "keepdim": "bool"}, "Array"),
    ("write_array", {"array": "typing.Any", "path_or_writer": "str | os.PathLike[str] | typing.BinaryIO",
                     "append": "bool", "params": "ArrayParams | None"}, "None"),
    ("read_array", {"path_or_reader": "str | os.PathLike[str] | typing.BinaryIO", "params": "ArrayParams | None",
                    "offset": f"{INDEX} | None", "len": f"{INDEX} | None", "mmap": "bool",
                    "validation": "typing.Literal['minimal', 'strict'] | None"}, "Array"),
    ("Array.roll", {"self": None, "shift": INDEX, "dim": f"{INDEX} | None"}, "Array"),
    ("Array.__add__", {"self": None, "value": "typing.Any"}, "Array"),
    ("Array.__iter__", {"self": None}, "typing.Iterator[numpy.ndarray]"),
])
def test_published_annotations(name, annotations, returns):
    item = BY_NAME[name]
    assert {p["name"]: p.get("annotation") for p in item["parameters"]} == annotations
    assert item["returns"] == returns


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


def test_only_the_entry_points_and_the_descriptions_are_exported():
    out = subprocess.run([tool("nm"), "-D", "--defined-only", str(SO)], capture_output=True, text=True, check=True)
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert names <= {"PyInit_kol", "PyModExport_kol", "kol_descriptions", "kol_description_count"}
    assert {"PyInit_kol", "kol_descriptions", "kol_description_count"} <= names


def test_needs_no_shared_library_beyond_zstd_and_the_runtime():
    out = subprocess.run([tool("readelf"), "-d", str(SO)], capture_output=True, text=True, check=True)
    needed = {line.split("[")[1].rstrip("]") for line in out.stdout.splitlines() if "(NEEDED)" in line}
    runtime = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6", "ld-linux-x86-64.so.2"}
    # A sanitizer build's runtimes, whatever their versions.
    sanitizer = {name for name in needed if name.partition(".so")[0] + ".so" in SANITIZER_LIBRARIES}
    assert {name.partition(".so")[0] + ".so" for name in sanitizer} == SANITIZER_LIBRARIES
    assert "libzstd.so.1" in needed
    assert needed - runtime - sanitizer == {"libzstd.so.1"}


def literals(annotation):
    return re.findall(r"'([^']*)'", annotation)


def test_the_params_dict_type_has_the_keys_and_values_the_parser_takes():
    item = BY_NAME["ArrayParams"]
    assert not hasattr(kol, "ArrayParams")
    fields = {f["name"]: f["annotation"] for f in item["fields"]}
    assert list(fields) == ["block_shape", "block_shape_fixed_dims", "block_size", "read_size", "codec",
                            "compression_level", "filters"]
    assert all(a.endswith(" | None") for a in fields.values())
    x = np.zeros((4, 4), np.float32)
    kol.compact(x, params=dict.fromkeys(fields))  # every key known, a None value absent
    # Each closed set of strings the type admits is what the module accepts.
    assert literals(fields["codec"]) == ["zstd"]
    assert literals(fields["filters"]) == ["byte-shuffle", "bit-shuffle"]
    kol.compact(x, params={"codec": "zstd", "filters": literals(fields["filters"])})
    validation = next(p for p in BY_NAME["read_array"]["parameters"] if p["name"] == "validation")
    assert literals(validation["annotation"]) == ["minimal", "strict"]
    sink = io.BytesIO()
    kol.write_array(x, sink)
    for value in literals(validation["annotation"]):
        kol.read_array(io.BytesIO(sink.getvalue()), validation=value)


def test_the_type_stub_is_installed_as_a_stub_only_package_and_nothing_else_beside_the_module():
    files = {str(f) for f in importlib.metadata.files("kol")}
    outside = {f for f in files if ".dist-info/" not in f}
    # PEP 561: the stub-only package needs no py.typed, and a root py.typed or kol.pyi would belong
    # to no package (mypy reads neither).
    assert outside == {SO.name, "kol-stubs/__init__.pyi"}
    text = SO.with_name("kol-stubs").joinpath("__init__.pyi").read_text()
    for item in CALLABLE:
        if item["kind"] == "function":
            assert f"\ndef {item['name']}(" in text
    assert "\nclass ArrayParams(typing.TypedDict, total=False):" in text
