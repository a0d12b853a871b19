"""What ./scripts/dist.sh puts into dist/: a manylinux_2_17 wheel for x86-64
and one for aarch64, each with the module, its stub and the metadata, and an
sdist with what the build needs."""

import email.parser
import io
import os
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
NAME_VERSION = f"{PROJECT['name']}-{PROJECT['version']}"
SDIST_SOURCES = ["CMakeLists.txt", "cmake", "src", "LICENSE", "README.md", "pyproject.toml"]
PROCESSORS = ["x86_64", "aarch64"]


def only(pattern: str) -> Path:
    found = sorted(DIST.glob(pattern))
    if not found:
        pytest.skip(f"no {pattern} in {DIST}: run ./scripts/dist.sh first")
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module", params=PROCESSORS)
def processor(request) -> str:
    return request.param


@pytest.fixture(scope="module")
def wheel(processor) -> Path:
    return only(f"{NAME_VERSION}-*_{processor}.whl")


def module_name(processor: str) -> str:
    return f"vornak_core.cpython-312-{processor}-linux-gnu.so"


@pytest.fixture(scope="module")
def sdist() -> Path:
    return only(f"{NAME_VERSION}.tar.gz")


def readme_first_paragraph() -> str:
    text = (ROOT / "README.md").read_text().split("\n\n")
    return " ".join(text[1].split())  # text[0] is the title


def test_wheel_holds_the_module_the_stub_and_metadata_only(wheel, processor):
    with zipfile.ZipFile(wheel) as archive:
        names = {name for name in archive.namelist() if not name.endswith("/")}
        stub = archive.read("vornak_core.pyi").decode()
    info = f"{NAME_VERSION}.dist-info"
    assert names == {
        module_name(processor),
        "vornak_core.pyi",
        f"{info}/METADATA",
        f"{info}/WHEEL",
        f"{info}/RECORD",
        f"{info}/licenses/LICENSE",
    }
    assert stub == (ROOT / "src" / "binding" / "vornak_core.pyi").read_text()


def test_wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        metadata = email.parser.Parser().parsestr(archive.read(f"{NAME_VERSION}.dist-info/METADATA").decode())
        license_text = archive.read(f"{NAME_VERSION}.dist-info/licenses/LICENSE").decode()
    assert metadata["Name"] == "vornak_core"
    assert metadata["Version"] == PROJECT["version"]
    assert metadata["Summary"] == readme_first_paragraph()
    assert set(metadata["Requires-Python"].split(",")) == {">=3.12", "<3.13"}
    assert metadata["License-Expression"] == "Apache-2.0"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert license_text == (ROOT / "LICENSE").read_text()
    assert license_text.lstrip().startswith("Apache License\n                           Version 2.0, January 2004")
    assert {
        "Programming Language :: Python :: 3.12",
        "Programming Language :: Python :: Implementation :: CPython",
        "Operating System :: POSIX :: Linux",
    } <= set(metadata.get_all("Classifier"))


def test_wheel_tag_is_manylinux_2_17_as_auditwheel_proves(wheel, processor):
    result = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True, check=True
    )
    shown = " ".join((result.stdout + result.stderr).split())
    proven = re.search(r'following platform tag: "([^"]+)"', shown).group(1)
    assert proven == f"manylinux_2_17_{processor}", shown
    # The legacy name of the same policy comes first, as auditwheel orders them.
    assert wheel.name == f"{NAME_VERSION}-cp312-cp312-manylinux2014_{processor}.{proven}.whl"
    # Nothing bundled: the module needs only the C library, which every such
    # system has (libc++ is linked in).
    assert "vornak_core.libs" not in shown
    assert "libstdc++" not in shown and "libc++" not in shown


def test_module_binds_lazily(wheel, processor):
    """Another interpreter version lacks symbols the module calls: binding them
    all at load would fail before the module could refuse that version."""
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.elffile import ELFFile

    with zipfile.ZipFile(wheel) as archive, archive.open(module_name(processor)) as module:
        elf = ELFFile(io.BytesIO(module.read()))
        tags = {tag.entry.d_tag: tag.entry.d_val for section in elf.iter_sections()
                if isinstance(section, DynamicSection) for tag in section.iter_tags()}  # fmt: skip
    assert "DT_BIND_NOW" not in tags
    assert not tags.get("DT_FLAGS", 0) & 0x8  # DF_BIND_NOW
    assert not tags.get("DT_FLAGS_1", 0) & 0x1  # DF_1_NOW


def test_sdist_holds_the_build_sources_and_nothing_else(sdist):
    expected = {"PKG-INFO"}
    for source in SDIST_SOURCES:
        path = ROOT / source
        files = [path] if path.is_file() else [p for p in path.rglob("*") if p.is_file()]
        expected |= {p.relative_to(ROOT).as_posix() for p in files if "__pycache__" not in p.parts}
    with tarfile.open(sdist) as archive:
        names = {m.name.removeprefix(f"{NAME_VERSION}/") for m in archive.getmembers() if m.isfile()}
    assert names == expected


def test_dist_holds_just_the_two_wheels_and_the_sdist(sdist):
    wheels = [only(f"{NAME_VERSION}-*_{processor}.whl").name for processor in PROCESSORS]
    assert sorted(os.listdir(DIST)) == sorted([*wheels, sdist.name])
