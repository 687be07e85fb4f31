"""How the oracle tests find their tools: the executables named by environment variables and the
oracle packages. Outside `make test` a missing one skips the tests that need it; with
KOL_REQUIRE_ORACLES set (as `make test` and CI set it) it fails them, so an oracle cannot drop out
of a run unnoticed."""

import importlib
import os

import pytest

REQUIRED = bool(os.environ.get("KOL_REQUIRE_ORACLES"))


def _missing(reason):
    if REQUIRED:
        pytest.fail(f"{reason}, and KOL_REQUIRE_ORACLES is set", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def tool(variable, executable):
    """The path in `variable`, which must name `executable`."""
    path = os.environ.get(variable)
    if not path:
        _missing(f"{variable} does not name the {executable} executable")
    elif not os.access(path, os.X_OK):
        _missing(f"{variable} names {path}, which is not an executable")
    return path


def package(name):
    """The oracle package `name`, imported."""
    try:
        return importlib.import_module(name)
    except ImportError:
        _missing(f"the oracle package {name} is not installed")
