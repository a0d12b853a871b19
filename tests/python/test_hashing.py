"""Canonical hashing (hash_file, hash_file_sequential, hash_bytes) and the
module's interface: argument conversion, messages, docstrings, import."""

import glob
import hashlib
import importlib
import os
import random
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import vornak_core
from conftest import run_unprivileged

MiB = 1024 * 1024
FILE_HASHERS = [vornak_core.hash_file, vornak_core.hash_file_sequential]


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def test_hash_bytes_matches_hashlib_on_random_lengths():
    rng = random.Random(1)
    lengths = [0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000] + [rng.randrange(5000) for _ in range(40)]
    for n in lengths:
        data = rng.randbytes(n)
        assert vornak_core.hash_bytes(data) == sha(data), n


@pytest.mark.parametrize(
    "value, expected",
    [
        ("\u00e9", b"\xc3\xa9"),  # str is hashed as its UTF-8 bytes
        (bytearray(b"abc"), b"abc"),
        (b"a\x00b", b"a\x00b"),  # zero bytes are data, not terminators
    ],
)
def test_hash_bytes_argument_forms(value, expected):
    assert vornak_core.hash_bytes(value) == sha(expected)


@pytest.mark.parametrize("bad", [memoryview(b"abc"), None, 3, "\ud800"])
def test_hash_bytes_rejects_other_types(bad):
    with pytest.raises(TypeError):
        vornak_core.hash_bytes(bad)


KiB = 1024
# hash_file reads files below 3 MiB in pieces of 128 KiB on the calling thread;
# from 3 MiB up a helper reads ahead into a ring of 8 pieces of 256 KiB.
BOUNDARY_SIZES = {
    "empty": 0, "one": 1, "piece-1": 128 * KiB - 1, "piece": 128 * KiB, "piece+1": 128 * KiB + 1,
    "read-ahead-1": 3 * MiB - 1, "read-ahead": 3 * MiB, "read-ahead+1": 3 * MiB + 1,
    "ring-wraps+3": 3 * MiB + 8 * 256 * KiB + 3,
}


@pytest.mark.parametrize("size", BOUNDARY_SIZES.values(), ids=BOUNDARY_SIZES.keys())
def test_file_digest_matches_hashlib_around_read_boundaries(make_file, size):
    # Distinct random content per piece, so that a piece lost, hashed twice or
    # out of order changes the digest.
    data = random.Random(size).randbytes(size)
    path = make_file(data)
    for fn in FILE_HASHERS:
        assert fn(path) == sha(data)


def test_read_ahead_falls_back_to_the_calling_thread_when_no_thread_can_start(public_tmp):
    data = random.Random(4).randbytes(17 * MiB + 5)  # long enough for the read-ahead helper
    path = public_tmp / "seventeen_mib.bin"
    path.write_bytes(data)
    path.chmod(0o644)
    code = f"resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))\nprint(vornak_core.hash_file({str(path)!r}))\n"
    result = run_unprivileged(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [sha(data)]


def test_empty_file_equals_hash_of_empty_bytes(make_file):
    assert vornak_core.hash_file(make_file(b"")) == vornak_core.hash_bytes(b"")


def test_bytes_path_and_non_ascii_name(make_file):
    path = make_file(b"content", name="mod\u00e8le-\u00fc.bin")
    assert vornak_core.hash_file(path) == sha(b"content")
    assert vornak_core.hash_file(os.fsencode(path)) == sha(b"content")
    assert vornak_core.hash_file(bytearray(os.fsencode(path))) == sha(b"content")


def test_symlink_is_followed(tmp_path):
    target = tmp_path / "target"
    target.write_bytes(b"xyz")
    link = tmp_path / "link"
    link.symlink_to(target)
    assert vornak_core.hash_file(str(link)) == sha(b"xyz")


@pytest.mark.parametrize("bad", [Path("/etc/hostname"), None, memoryview(b"/etc/hostname"), 7])
def test_path_argument_types_refused(bad):
    for fn in FILE_HASHERS:
        with pytest.raises(TypeError):
            fn(bad)


def test_missing_paths_report_the_path_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "plain").write_bytes(b"")
    for path in ["missing.bin", "dangling", "plain/child", str(tmp_path / "sub" / "x")]:
        for fn in FILE_HASHERS:
            with pytest.raises(RuntimeError) as info:
                fn(path)
            assert str(info.value) == "File not found: " + path


def test_embedded_nul_is_refused_before_the_filesystem(make_file):
    real = make_file(b"data")
    for path in [real + "\0ignored", os.fsencode(real) + b"\0"]:
        with pytest.raises(ValueError, match="embedded null byte"):
            vornak_core.hash_file(path)


def test_non_regular_files_raise_instead_of_hashing_nothing(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # no writer: opening it blocking would hang
    sock_path = tmp_path / "sock"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    try:
        for path, message in [
            (tmp_path, "Not a regular file: "),
            (fifo, "Not a regular file: "),
            (sock_path, "Cannot open file: "),
        ]:
            with pytest.raises(RuntimeError) as info:
                vornak_core.hash_file(str(path))
            assert str(info.value) == message + str(path)
    finally:
        sock.close()


def test_access_failures(public_tmp):
    unreadable = public_tmp / "secret.bin"
    unreadable.write_bytes(b"x")
    unreadable.chmod(0o000)
    closed_dir = public_tmp / "closed"
    closed_dir.mkdir()
    (closed_dir / "inner.bin").write_bytes(b"x")
    closed_dir.chmod(0o000)
    paths = [str(unreadable), str(closed_dir / "inner.bin")]
    code = (
        f"for p in {paths!r}:\n"
        "    try: vornak_core.hash_file(p)\n"
        "    except RuntimeError as e: print(e)\n"
    )
    result = run_unprivileged(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"Cannot open file: {unreadable}"
    assert lines[1].startswith("filesystem error: status: Permission denied")
    assert str(closed_dir / "inner.bin") in lines[1]


DOCS = {
    "hash_file": "hash_file(path: str) -> str\n\nCanonical whole-file SHA-256 (content-addressing object id)\n",
    "hash_file_tree": "hash_file_tree(path: str, chunk_size: typing.SupportsInt | typing.SupportsIndex = 8388608, "
    "num_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> str\n\n"
    "Parallel chunked SHA-256 *tree* hash (NOT a canonical file hash)\n",
    "hash_file_sequential": "hash_file_sequential(path: str) -> str\n\nCompute standard sequential SHA-256 hash of a file\n",
    "hash_bytes": "hash_bytes(data: str) -> str\n\nCompute SHA-256 hash of byte string\n",
    "compare_metadata": "compare_metadata(path: str, expected_size: typing.SupportsInt | typing.SupportsIndex, "
    "expected_mtime_ns: typing.SupportsInt | typing.SupportsIndex) -> bool\n\n"
    "Fast comparison of file size and modification time\n",
    "get_file_metadata": "get_file_metadata(path: str) -> dict\n\nGet file size and modification time (nanoseconds)\n",
    "split_and_hash_safetensors": "split_and_hash_safetensors(path: str) -> list\n\nParse and hash Safetensors layers\n",
    "chunk_and_hash_file": "chunk_and_hash_file(path: str, min_chunk: typing.SupportsInt | typing.SupportsIndex = 524288, "
    "avg_chunk: typing.SupportsInt | typing.SupportsIndex = 2097152, "
    "max_chunk: typing.SupportsInt | typing.SupportsIndex = 8388608) -> list\n\n"
    "Content-defined chunking (gear-hash cut points) + parallel SHA-256 per chunk. Format-agnostic dedup for "
    "opaque checkpoint files (.pt/.pth/.ckpt). Returns [{hash, size, offset}] in file order.\n",
}


def test_functions_are_registered_in_order_with_their_docstrings():
    public = [name for name in vornak_core.__dict__ if not name.startswith("__")]
    assert public == list(DOCS)
    for name, doc in DOCS.items():
        assert getattr(vornak_core, name).__doc__ == doc
    assert "performance core" in vornak_core.__doc__ and "vornak" in vornak_core.__doc__
    assert vornak_core.hash_file is not vornak_core.hash_file_sequential


def test_reimport_returns_the_first_module_and_functions():
    before = vornak_core.hash_file
    del sys.modules["vornak_core"]
    try:
        again = importlib.import_module("vornak_core")
        assert again is vornak_core
        assert again.hash_file is before
    finally:
        sys.modules["vornak_core"] = vornak_core


def test_other_interpreter_version_is_refused(tmp_path):
    others = sorted(glob.glob("/root/.pyenv/versions/3.13*/bin/python3.13"))
    if not others:
        pytest.skip("no Python 3.13 interpreter here")
    plain = tmp_path / "vornak_core.so"
    plain.write_bytes(Path(vornak_core.__file__).read_bytes())
    code = (
        "import importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)  # reach the entry point despite 3.12-only symbols\n"
        f"spec = importlib.util.spec_from_file_location('vornak_core', {str(plain)!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e); print(sys.version)\n"
    )
    out = subprocess.run([others[-1], "-c", code], capture_output=True, text=True, timeout=60)
    message, version = out.stdout.split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter version "
        f"is incompatible: {version.rstrip()}."
    )


def test_non_utf8_path_in_a_message_still_raises_runtime_error(tmp_path):
    missing = os.fsencode(tmp_path) + b"/caf\xe9.bin"
    with pytest.raises(RuntimeError) as info:
        vornak_core.hash_file(missing)
    assert str(info.value) == "File not found: " + os.fsencode(tmp_path).decode() + "/caf\\xe9.bin"
    present = os.fsencode(tmp_path) + b"/\xff.bin"
    with open(present, "wb") as f:
        f.write(b"bytes")
    assert vornak_core.hash_file(present) == sha(b"bytes")
