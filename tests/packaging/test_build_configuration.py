"""The CMake configuration: a missing dependency names the package to install,
and nothing but the processor-specific kernels is compiled for a particular
processor, so a wheel built here runs on any x86-64."""

import importlib.util
import json
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
KERNEL_DIR = ROOT / "src" / "core"
# The processor-specific kernels: the files the kernel build rules name, as
# paths from the core's folder.
KERNELS = {(KERNEL_DIR / name).resolve()
           for name in re.findall(r"\|([\w./]+\.cpp)\|", (ROOT / "cmake" / "KernelFlags.cmake").read_text())}
# Flags that tie code to one processor, the build machine's or a named one;
# an instruction-set level (x86-64-v2, armv8-a+crypto) names no processor.
PROCESSOR_FLAGS = re.compile(r"-m(tune|cpu)=|-march=(?!x86-64|armv)")

if shutil.which("cmake") is None:
    pytest.skip("cmake is not installed here", allow_module_level=True)


def configure(build_dir: Path, *definitions: str) -> subprocess.CompletedProcess:
    pybind11_dir = subprocess.run(
        [sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True, check=True
    ).stdout.strip()
    return subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
         "-DVORNAK_BUILD_MODULE=ON", "-DVORNAK_BUILD_TESTS=ON", f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11_dir}",
         *definitions],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip


@pytest.mark.parametrize(
    "package, line",
    [
        ("nlohmann_json", "nlohmann_json 3.11.2 not found: install the Debian package nlohmann-json3-dev "
         "(elsewhere: the nlohmann-json / nlohmann_json development package)"),
        ("GTest", "GTest not found: install the Debian package libgtest-dev "
         "(elsewhere: the googletest / gtest development package)"),
        ("pybind11", "pybind11 3 not found: install it with pip install 'pybind11>=3,<4' "
         "(elsewhere: pip install pybind11, or a python3-pybind11 package of version 3)"),
    ],
)  # fmt: skip
def test_missing_dependency_fails_with_one_line_naming_the_package(tmp_path, package, line):
    result = configure(tmp_path, f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=ON")
    assert result.returncode != 0
    assert line in [text.strip() for text in result.stderr.splitlines()], result.stderr


def test_only_kernel_files_are_compiled_for_particular_processors(tmp_path):
    result = configure(tmp_path, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    assert result.returncode == 0, result.stderr
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    assert any(Path(c["file"]).name == "vornak_core_module.cpp" for c in commands)
    kernels_with_flags = set()
    for command in commands:
        source = Path(command["file"])
        arguments = shlex.split(command["command"])
        machine_flags = [a for a in arguments if a.startswith("-m")]
        assert not [a for a in machine_flags if PROCESSOR_FLAGS.match(a)], source
        if source.resolve() in KERNELS:
            kernels_with_flags |= {source.name} if machine_flags else set()
        else:
            assert machine_flags == [], source
        # The build type's optimisation level is the only one.
        assert [a for a in arguments if a.startswith("-O")] == ["-O3"], source
    assert kernels_with_flags  # the check above has something to look at


def test_zig_build_takes_no_headers_from_the_build_machine(tmp_path):
    """The release wheels' build (cmake/zig.cmake) must see only zig's glibc
    2.17 headers: a folder such as /usr/include would bring the build
    machine's newer glibc headers along."""
    if importlib.util.find_spec("ziglang") is None:
        pytest.skip("zig is not installed here (./scripts/dist.sh installs it)")
    # The native tests stay off: they would take the build machine's GoogleTest.
    result = configure(tmp_path, f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'zig.cmake'}",
                       "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DVORNAK_BUILD_TESTS=OFF")  # fmt: skip
    assert result.returncode == 0, result.stderr
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    assert any(Path(c["file"]).name == "safetensors_header.cpp" for c in commands)  # includes nlohmann-json
    for command in commands:
        arguments = shlex.split(command["command"])
        folders = [a[2:] or b for a, b in zip(arguments, arguments[1:] + [""]) if a.startswith("-I") and a != "-I"]
        folders += [b for a, b in zip(arguments, arguments[1:]) if a in ("-I", "-isystem", "-idirafter")]
        # The project's own folders (the nlohmann-json copy is in the build
        # folder), pybind11's and the interpreter's headers.
        outside = [f for f in folders if not (Path(f).resolve().is_relative_to(tmp_path.resolve())
                   or Path(f).resolve().is_relative_to(ROOT) or "pybind11" in f or "python3.12" in f)]  # fmt: skip
        assert outside == [], command["file"]
