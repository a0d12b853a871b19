"""The type stub installed beside the module says what the module really does."""

import ast
import builtins
import importlib.metadata
import inspect
import os
import shutil
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest

import vornak_core

STUB = Path(__file__).resolve().parents[2] / "src" / "binding" / "vornak_core.pyi"
FUNCTIONS = sorted(name for name, obj in vars(vornak_core).items() if callable(obj))


@pytest.fixture(scope="module")
def stub():
    """The stub executed as a module, so inspect and typing can read it."""
    module = types.ModuleType("vornak_core_stub")
    exec(compile(STUB.read_text(), str(STUB), "exec"), module.__dict__)
    return module


def test_stub_is_installed_beside_the_module():
    # Looked up in the installed distribution rather than beside the imported
    # module, which may be a development build on PYTHONPATH.
    installed = {f.name: f for f in importlib.metadata.files("vornak_core")}
    assert "vornak_core.pyi" in installed
    module = next(f for name, f in installed.items() if name.startswith("vornak_core.") and name.endswith(".so"))
    assert installed["vornak_core.pyi"].locate().parent == module.locate().parent
    assert installed["vornak_core.pyi"].read_text() == STUB.read_text()


def test_stubtest_finds_no_difference(tmp_path):
    # mypy ignores a lone .pyi in site-packages (PEP 561 has no single-file
    # modules), so the stub is handed to it through MYPYPATH.
    shutil.copy(STUB, tmp_path)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vornak_core"],
        cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(tmp_path)},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def docstring_signature(name: str) -> ast.FunctionDef:
    """pybind11 writes the real signature as the first line of __doc__; stubtest
    cannot introspect builtins that lack __text_signature__, so this is the
    comparison that checks names, order and defaults."""
    first_line = getattr(vornak_core, name).__doc__.splitlines()[0]
    return ast.parse(f"def {first_line}: ...").body[0]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_signature_matches_runtime(stub, name):
    runtime = docstring_signature(name)
    declared = inspect.signature(getattr(stub, name)).parameters.values()

    assert [a.arg for a in runtime.args.args] == [p.name for p in declared]
    assert {p.kind for p in declared} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    with_defaults = runtime.args.args[len(runtime.args.args) - len(runtime.args.defaults) :]
    runtime_defaults = {a.arg: ast.literal_eval(d) for a, d in zip(with_defaults, runtime.args.defaults)}
    assert {p.name: p.default for p in declared if p.default is not p.empty} == runtime_defaults

    returned = typing.get_type_hints(getattr(stub, name))["return"]
    assert issubclass(typing.get_origin(returned) or returned, getattr(builtins, runtime.returns.id))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_declared_string_type_is_accepted(stub, tmp_path, name):
    # A missing path (or any data) gets past argument conversion with each
    # declared type; what happens after it is the function's business.
    (parameter, declared), *_ = typing.get_type_hints(getattr(stub, name)).items()
    required = [p for p in inspect.signature(getattr(stub, name)).parameters.values() if p.default is p.empty]
    text = str(tmp_path / "missing")
    for string_type in typing.get_args(declared):
        value = text if string_type is str else string_type(os.fsencode(text))
        try:
            getattr(vornak_core, name)(value, *[0] * (len(required) - 1))
        except TypeError as error:
            pytest.fail(f"{name}({parameter}={string_type.__name__}) refused: {error}")
        except RuntimeError:
            pass
