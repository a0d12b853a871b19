"""The module under test is the installed distribution, which carries its
version in its metadata and nowhere else."""

import importlib.metadata
import os
import tomllib
from pathlib import Path

import vornak_core

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_imported_module_is_the_installed_one_unless_chosen_on_pythonpath():
    # Guards against testing a stale build tree that happens to be importable;
    # a development build (the sanitizer run) is chosen through PYTHONPATH.
    module = Path(vornak_core.__file__).resolve()
    installed = [Path(f.locate()).resolve() for f in importlib.metadata.files("vornak_core") if f.name.endswith(".so")]
    chosen = [Path(entry).resolve() for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    assert [module] == installed or module.parent in chosen, module


def test_version_comes_from_the_distribution_metadata_only():
    declared = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert importlib.metadata.version("vornak_core") == declared
    assert not hasattr(vornak_core, "__version__")
