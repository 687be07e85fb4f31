import importlib.util
import sys

import numpy as np

import kol


def test_module_attributes():
    assert kol.__version__ == "0.0.6"
    assert kol._build_profile == "release"
    assert kol.__doc__


def test_module_is_the_installed_extension():
    # The tests must exercise the built extension, not a source tree on sys.path.
    spec = importlib.util.find_spec("kol")
    assert spec is not None and spec.origin.endswith(".so")
    assert np.__version__  # both supported NumPy major versions run this suite


def test_reimport_in_fresh_interpreter():
    # Multi-phase initialisation: a second interpreter process imports cleanly.
    import subprocess

    out = subprocess.run([sys.executable, "-c", "import kol; print(kol.__version__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0.0.6"


# The module functions in registration order (families land one by one; every one present must
# appear in this order, between "Array" and the two attributes).
FUNCTION_TABLE = """
compact read_array write_array asarray cast add divide floor_divide multiply power subtract
bitwise_and bitwise_left_shift bitwise_not bitwise_or bitwise_right_shift bitwise_rotate_left
bitwise_rotate_right bitwise_xor count_ones count_zeros leading_zeros logical_and logical_not
logical_or logical_xor reverse_bits swap_bytes trailing_zeros where equal greater greater_equal
isclose less less_equal maximum minimum not_equal broadcast concatenate flatten flip insert_dim
permute_dims remove_dim repeat reshape roll slice squeeze stack swapdims tile unsqueeze absolute
acos asin atan ceil cos exp floor log negative round sign sin sqrt square tan is_finite
is_infinite is_nan all any argmax argmin clamp max mean min product std sum var dtype_sub_field
imag real
""".split()


def test_function_table_has_89_entries():
    assert len(FUNCTION_TABLE) == 89 and len(set(FUNCTION_TABLE)) == 89


def test_all_lists_members_in_registration_order():
    names = kol.__all__
    assert type(names) is list
    assert names[0] == "Array" and names[-2:] == ["__version__", "_build_profile"]
    functions = names[1:-2]
    assert functions == [n for n in FUNCTION_TABLE if n in functions]
    assert set(functions) <= set(FUNCTION_TABLE)
    for name in names:
        assert hasattr(kol, name)
    for name in functions:
        f = getattr(kol, name)
        assert type(f).__name__ == "builtin_function_or_method"
        assert f.__module__ == "kol" and f.__self__ is kol
        assert f.__text_signature__ is not None  # the docstring opens with the call signature


def test_text_signatures():
    import inspect

    expected = {
        "compact": "(array, *, dtype=None, params=None)",
        "asarray": "(value, *, dtype=None, params=None)",
        "read_array": "(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)",
        "write_array": "(array, path_or_writer, *, append=False, params=None)",
        "add": "(a, b)",
        "power": "(a, b)",
        "where": "(condition, x, y)",
        "equal": "(a, b)",
        "maximum": "(a, b)",
        "is_nan": "(array)",
        "real": "(array)",
        "dtype_sub_field": "(array, sub_field)",
        "sum": "(array, dim=None, *, keepdim=False)",
        "argmax": "(array, dim=None, *, keepdim=False)",
        "var": "(array, dim=None, *, keepdim=False, ddof=0.0)",
    }
    for name, sig in expected.items():
        if hasattr(kol, name):
            assert str(inspect.signature(getattr(kol, name))) == sig


def test_module_docstring():
    doc = kol.__doc__
    assert doc.startswith(
        "Multi-dimensional array library with block-compressed storage and lazy-evaluated operations.")
    for section in ("Quick start", "When should I use this library?", "Array", "Block shape", "Operations",
                    "Persistence", "Limits"):
        assert section in doc
