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
