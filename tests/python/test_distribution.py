"""The module under test is the installed distribution, which carries its
version in its metadata and nowhere else."""

import importlib.metadata
import tomllib
from pathlib import Path

import vornak_core

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_imported_module_is_the_installed_one():
    # Guards against testing a stale build tree that happens to be importable.
    installed = [f.locate() for f in importlib.metadata.files("vornak_core") if f.name.endswith(".so")]
    assert [Path(vornak_core.__file__).resolve()] == [Path(p).resolve() for p in installed]


def test_version_comes_from_the_distribution_metadata_only():
    declared = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert importlib.metadata.version("vornak_core") == declared
    assert not hasattr(vornak_core, "__version__")
