import importlib.metadata
import importlib.util
import inspect
import pathlib
import re
import sys

import numpy as np
import pytest

import kol


# The one written version: the project() line of CMakeLists.txt, from which the module's
# __version__ and the wheel's metadata are both derived.
PROJECT_VERSION = re.search(r"project\(kol VERSION ([0-9.]+)",
                            (pathlib.Path(__file__).parents[2] / "CMakeLists.txt").read_text()).group(1)


def test_module_attributes():
    assert kol.__version__ == PROJECT_VERSION == importlib.metadata.version("kol")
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
    assert out.stdout.strip() == PROJECT_VERSION


# The module functions in registration order: name, text signature, and the docstring's summary
# line where it is fixed (None where the opening prose is free).
FUNCTIONS = [
    ("compact", "(array, *, dtype=None, params=None)", None),
    ("read_array", "(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)", None),
    ("write_array", "(array, path_or_writer, *, append=False, params=None)", None),
    ("asarray", "(value, *, dtype=None, params=None)", None),
    ("cast", "(array, dtype)", None),
    ("add", "(a, b)", "Element-wise addition of two arrays."),
    ("divide", "(a, b)", "Element-wise (true) division of two arrays (`a / b`)."),
    ("floor_divide", "(a, b)", "Element-wise integer division of two arrays (`a // b`)."),
    ("multiply", "(a, b)", "Element-wise multiplication of two arrays."),
    ("power", "(a, b)", "Element-wise exponentiation (`a` raised to the power `b`)."),
    ("subtract", "(a, b)", "Element-wise subtraction of two arrays (`a - b`)."),
    ("bitwise_and", "(a, b)", "Element-wise bitwise AND of two arrays."),
    ("bitwise_left_shift", "(a, b)", "Element-wise left shift (`a << b`)."),
    ("bitwise_not", "(array)", "Element-wise bitwise NOT (one's complement)."),
    ("bitwise_or", "(a, b)", "Element-wise bitwise OR of two arrays."),
    ("bitwise_right_shift", "(a, b)", "Element-wise right shift (`a >> b`)."),
    ("bitwise_rotate_left", "(a, b)", "Element-wise bitwise left rotation."),
    ("bitwise_rotate_right", "(a, b)", "Element-wise bitwise right rotation."),
    ("bitwise_xor", "(a, b)", "Element-wise bitwise XOR of two arrays."),
    ("count_ones", "(array)", "Counts the number of set bits (`1`s) in each element (population count)."),
    ("count_zeros", "(array)", "Counts the number of unset bits (`0`s) in each element."),
    ("leading_zeros", "(array)", "Counts the number of leading zero bits in each element."),
    ("logical_and", "(a, b)", "Element-wise logical AND of two arrays."),
    ("logical_not", "(array)", "Element-wise logical NOT."),
    ("logical_or", "(a, b)", "Element-wise logical OR of two arrays."),
    ("logical_xor", "(a, b)", "Element-wise logical XOR of two arrays."),
    ("reverse_bits", "(array)", "Reverses the bit order of each element."),
    ("swap_bytes", "(array)", "Reverses the byte order of each element."),
    ("trailing_zeros", "(array)", "Counts the number of trailing zero bits in each element."),
    ("where", "(condition, x, y)", "Selects elements element-wise from `x` or `y` based on `condition`."),
    ("equal", "(a, b)", "Element-wise equality test (`a == b`)."),
    ("greater", "(a, b)", "Element-wise greater-than test (`a > b`)."),
    ("greater_equal", "(a, b)", "Element-wise greater-than-or-equal test (`a >= b`)."),
    ("isclose", "(a, b, rtol, atol)", "Element-wise approximate equality test, analogous to `numpy.isclose`."),
    ("less", "(a, b)", "Element-wise less-than test (`a < b`)."),
    ("less_equal", "(a, b)", "Element-wise less-than-or-equal test (`a <= b`)."),
    ("maximum", "(a, b)", "Element-wise maximum of two arrays."),
    ("minimum", "(a, b)", "Element-wise minimum of two arrays."),
    ("not_equal", "(a, b)", "Element-wise inequality test (`a != b`)."),
    ("broadcast", "(array, shape)", None),
    ("concatenate", "(arrays, dim=0)", None),
    ("flatten", "(array)", "Collapses an array into a single dimension."),
    ("flip", "(array, dim=None)", None),
    ("insert_dim", "(array, dim)", None),
    ("permute_dims", "(array, dims=None)", None),
    ("remove_dim", "(array, dim)", None),
    ("repeat", "(array, repeats, dim=None)", "Repeats each element along the given dim."),
    ("reshape", "(array, shape)", "Reinterprets an array with a different shape."),
    ("roll", "(array, shift, dim=None)", None),
    ("slice", "(array, index)", None),
    ("squeeze", "(array, dim=None)", None),
    ("stack", "(arrays, dim=0)", None),
    ("swapdims", "(array, dim0, dim1)", None),
    ("tile", "(array, repeats, dim=None)", "Replicates the array along a single dim."),
    ("unsqueeze", "(array, dim)", None),
    ("absolute", "(array)", "Computes the absolute value of each element."),
    ("acos", "(array)", "Computes the arccosine of each element; output is in radians in `[0, pi]`."),
    ("asin", "(array)", "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`."),
    ("atan", "(array)", "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`."),
    ("ceil", "(array)", "Rounds each element up to the nearest integer (towards +inf)."),
    ("cos", "(array)", "Computes the cosine of each element (input in radians)."),
    ("exp", "(array)", "Computes the natural exponential (`e^x`) of each element."),
    ("floor", "(array)", "Rounds each element down to the nearest integer (towards -inf)."),
    ("log", "(array, base=None)", "Computes the logarithm of each element."),
    ("negative", "(array)", "Arithmetic negation applied element-wise (`-array`)."),
    ("round", "(array)", "Rounds each element to the nearest integer."),
    ("sign", "(array)", "Returns the sign of each element."),
    ("sin", "(array)", "Computes the sine of each element (input in radians)."),
    ("sqrt", "(array)", "Computes the square root of each element."),
    ("square", "(array)", "Squares each element (`x * x`)."),
    ("tan", "(array)", "Computes the tangent of each element (input in radians)."),
    ("is_finite", "(array)", "Tests whether each element is finite (not `+/-inf` and not `NaN`)."),
    ("is_infinite", "(array)", "Tests whether each element is infinite (`+inf` or `-inf`)."),
    ("is_nan", "(array)", "Tests whether each element is `NaN` (not a number)."),
    ("all", "(array, dim=None, *, keepdim=False)", None),
    ("any", "(array, dim=None, *, keepdim=False)", None),
    ("argmax", "(array, dim=None, *, keepdim=False)", None),
    ("argmin", "(array, dim=None, *, keepdim=False)", None),
    ("clamp", "(array, min=None, max=None)", "Clamps each element to the range `[min, max]`."),
    ("max", "(array, dim=None, *, keepdim=False)", None),
    ("mean", "(array, dim=None, *, keepdim=False)", None),
    ("min", "(array, dim=None, *, keepdim=False)", None),
    ("product", "(array, dim=None, *, keepdim=False)", None),
    ("std", "(array, dim=None, *, keepdim=False, ddof=0.0)", None),
    ("sum", "(array, dim=None, *, keepdim=False)", None),
    ("var", "(array, dim=None, *, keepdim=False, ddof=0.0)", None),
    ("dtype_sub_field", "(array, sub_field)", "Extracts one named field from a struct dtype array."),
    ("imag", "(array)", "Extracts the imaginary part of each complex element."),
    ("real", "(array)", "Extracts the real part of each complex element."),
]
FUNCTION_TABLE = [name for name, _, _ in FUNCTIONS]


def test_function_table_count_and_distinct_names():
    assert len(FUNCTION_TABLE) == 89 and len(set(FUNCTION_TABLE)) == 89


def test_all_lists_members_in_registration_order():
    assert type(kol.__all__) is list
    assert kol.__all__ == ["Array", "InternalFailure", *FUNCTION_TABLE, "__version__", "_build_profile"]
    # The namespace holds nothing beyond `__all__`, in the same insertion order, but the private
    # diagnostics function of the tests.
    public = [n for n in vars(kol) if not (n.startswith("__") and n.endswith("__"))]
    assert public == [n for n in kol.__all__ if n != "__version__"] + ["_diagnostics"]
    assert "_diagnostics" not in kol.__all__


@pytest.mark.parametrize("name, signature, summary", FUNCTIONS)
def test_function_signature_and_docstring(name, signature, summary):
    f = getattr(kol, name)
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__name__ == name and f.__module__ == "kol" and f.__self__ is kol
    # The docstring opens with "name(...)\n--\n\n", from which the interpreter takes the signature.
    assert f.__text_signature__ == signature
    assert str(inspect.signature(f)) == signature
    first = f.__doc__.split("\n")[0]
    assert first.strip() and not first.startswith(name + "(")
    if summary is not None:
        assert first == summary


def test_a_namespace_that_refuses_a_name_fails_the_import(capfd):
    # A second module object from the same definition: its execution appends every name to
    # `__all__`, which here is a tuple.
    spec = importlib.util.find_spec("kol")
    module = importlib.util.module_from_spec(spec)
    module.__all__ = ()
    with pytest.raises(BaseException, match=re.escape("could not append __name__ to __all__")) as info:
        spec.loader.exec_module(module)
    assert not isinstance(info.value, Exception)
    assert "kol: internal failure: could not append __name__ to __all__" in capfd.readouterr().err
    assert "Array" not in vars(module)
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh.__all__ == kol.__all__ and fresh.Array is kol.Array
    assert fresh.add(2, 3).item() == 5


def test_module_docstring():
    doc = kol.__doc__
    assert doc.startswith(
        "Multi-dimensional array library with block-compressed storage and lazy-evaluated operations.")
    for section in ("Quick start", "When should I use this library?", "Array", "Block shape", "Operations",
                    "Persistence", "Limits"):
        assert section in doc


def documented_objects():
    yield "kol", kol
    yield "Array", kol.Array
    for name in FUNCTION_TABLE:
        yield name, getattr(kol, name)
    for name, member in vars(kol.Array).items():
        if not name.startswith("__"):
            yield "Array." + name, member


def test_docstring_examples_run():
    import doctest

    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    attempted = 0
    for name, obj in documented_objects():
        test = parser.get_doctest(obj.__doc__ or "", {"kol": kol, "np": np}, name, None, 0)
        result = runner.run(test, out=report.append)
        attempted += result.attempted
    assert attempted > 0
    assert runner.failures == 0, "".join(report)
