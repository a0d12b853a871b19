"""Fixtures shared by the module's tests."""

import os
import shutil
import subprocess
import tempfile
import sys
from pathlib import Path

import pytest

TESTDATA = Path(__file__).resolve().parents[2].parent / "shared" / "testdata"


# AddressSanitizer, preloaded for the sanitizer run, keeps freed memory in
# quarantine and reserves terabytes of address space for its shadow memory:
# peak-memory figures and address-space limits mean nothing under it.
skip_under_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                     reason="memory figures and address-space limits do not apply under AddressSanitizer")


@pytest.fixture
def testdata() -> Path:
    if not TESTDATA.is_dir():
        pytest.skip(f"shared test data not found at {TESTDATA}")
    return TESTDATA


@pytest.fixture
def memory_tmp(tmp_path):
    """A temporary directory on tmpfs where there is one, else tmp_path: big
    sparse files read there as zeros without the kernel allocating and zeroing
    pages for each hole, as a disk filesystem does."""
    if not os.access("/dev/shm", os.W_OK):
        yield tmp_path
        return
    with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
        yield Path(folder)


@pytest.fixture
def make_file(tmp_path):
    """Writes `content` to a new file under tmp_path and returns its path as str."""
    counter = iter(range(1_000_000))

    def make(content: bytes, name: str | None = None) -> str:
        path = tmp_path / (name or f"file{next(counter)}.bin")
        path.write_bytes(content)
        return str(path)

    return make


@pytest.fixture
def public_tmp():
    """A temporary directory that user nobody can enter (pytest's own tmp_path
    sits below a root-only directory)."""
    path = Path(tempfile.mkdtemp(prefix="vornak-"))
    path.chmod(0o755)
    try:
        yield path
    finally:
        for root, dirs, _ in os.walk(path):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(path, ignore_errors=True)


def run_unprivileged(code: str) -> subprocess.CompletedProcess:
    """Runs Python `code` in a subprocess that has imported vornak_core and then
    dropped to user nobody: root can read everything, so access checks need
    another user. The interpreter itself lives under /root, which nobody cannot
    enter, hence the imports (resource too, for limits) before the switch."""
    if os.geteuid() != 0:
        prelude = "import resource, vornak_core\n"
    else:
        prelude = (
            "import os, pwd, resource, vornak_core\n"
            "nobody = pwd.getpwnam('nobody')\n"
            "os.setgroups([]); os.setgid(nobody.pw_gid); os.setuid(nobody.pw_uid)\n"
        )
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True, timeout=120)
