"""Odd and hostile paths and files, in every function: each raises its exact
exception (never hangs, never crashes, never returns a digest of nothing)."""

import errno
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys

import pytest

from conftest import skip_under_asan

import vornak_core
from conftest import run_unprivileged

# Every function, called with a path and fixed extra arguments.
CALLS = {
    "hash_file": lambda p: vornak_core.hash_file(p),
    "hash_file_sequential": lambda p: vornak_core.hash_file_sequential(p),
    "hash_file_tree": lambda p: vornak_core.hash_file_tree(p, 4),
    "chunk_and_hash_file": lambda p: vornak_core.chunk_and_hash_file(p, 4, 8, 16),
    "split_and_hash_safetensors": lambda p: vornak_core.split_and_hash_safetensors(p),
    "get_file_metadata": lambda p: vornak_core.get_file_metadata(p),
    "compare_metadata": lambda p: vornak_core.compare_metadata(p, 0, 0),
}
HASHERS = ["hash_file", "hash_file_sequential", "hash_file_tree", "chunk_and_hash_file", "split_and_hash_safetensors"]
SIZE_QUERIERS = ["hash_file_tree", "chunk_and_hash_file", "split_and_hash_safetensors", "get_file_metadata",
                 "compare_metadata"]


def fs_error(operation: str, code: int, path) -> str:
    return f"filesystem error: {operation}: {os.strerror(code)} [{path}]"


@pytest.fixture
def odd_paths(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # nobody writes to it: a blocking open would hang forever
    sock_path = tmp_path / "socket"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "loop_a").symlink_to(tmp_path / "loop_b")
    (tmp_path / "loop_b").symlink_to(tmp_path / "loop_a")
    yield {"dir": tmp_path, "fifo": fifo, "socket": sock_path, "dangling": tmp_path / "dangling",
           "loop": tmp_path / "loop_a"}
    sock.close()


@pytest.mark.parametrize("name", list(CALLS))
def test_embedded_nul(make_file, name):
    path = make_file(b"x" * 64)
    with pytest.raises(ValueError, match="embedded null byte"):
        CALLS[name](path + "\0.bin")


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("kind", ["dir", "fifo", "socket", "loop"])
def test_special_files(odd_paths, name, kind):
    path = odd_paths[kind]
    if kind == "loop":
        expected = fs_error("status", errno.ELOOP, path)
    elif name in SIZE_QUERIERS:
        expected = fs_error("cannot get file size", errno.EISDIR if kind == "dir" else errno.ENOTSUP, path)
    else:
        expected = f"{'Cannot open file' if kind == 'socket' else 'Not a regular file'}: {path}"
    with pytest.raises(RuntimeError) as info:
        CALLS[name](str(path))
    assert str(info.value) == expected


@pytest.mark.parametrize("name", list(CALLS))
def test_dangling_symlink_is_missing(odd_paths, name):
    path = str(odd_paths["dangling"])
    if name == "get_file_metadata":
        assert CALLS[name](path) == {"exists": False, "size": 0, "mtime_ns": 0}
    elif name == "compare_metadata":
        assert CALLS[name](path) is False
    else:
        with pytest.raises(RuntimeError, match="^File not found: " + path + "$"):
            CALLS[name](path)


def test_unreadable_file_and_unsearchable_directory(public_tmp):
    unreadable = public_tmp / "unreadable.safetensors"
    unreadable.write_bytes(struct.pack("<Q", 2) + b"{}" + b"\0" * 54)
    unreadable.chmod(0o000)
    closed = public_tmp / "closed"
    closed.mkdir()
    (closed / "inner.bin").write_bytes(b"x" * 64)
    closed.chmod(0o000)
    code = (
        "calls = {\n"
        + "".join(f"    {n!r}: vornak_core.{n},\n" for n in HASHERS)
        + "}\n"
        f"for path in {[str(unreadable), str(closed / 'inner.bin')]!r}:\n"
        "    for name, fn in calls.items():\n"
        "        try: fn(path); print(name, 'no error')\n"
        "        except RuntimeError as e: print(name, e)\n"
    )
    result = run_unprivileged(code)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2 * len(HASHERS)
    for name, line in zip(HASHERS, lines):
        assert line == f"{name} Cannot open file: {unreadable}"
    for name, line in zip(HASHERS, lines[len(HASHERS):]):
        assert line == f"{name} {fs_error('status', errno.EACCES, closed / 'inner.bin')}"


@pytest.mark.parametrize("name", list(CALLS))
def test_non_utf8_bytes_path(tmp_path, name):
    path = os.fsencode(tmp_path) + b"/w\xe9ights.safetensors"
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", 2) + b"{}" + bytes(range(200)))
    result = CALLS[name](path)  # works like any other path
    if name == "get_file_metadata":
        assert result["exists"] and result["size"] == 210
    missing = os.fsencode(tmp_path) + b"/gone\xff"
    if name == "get_file_metadata":
        assert CALLS[name](missing)["exists"] is False
    elif name == "compare_metadata":
        assert CALLS[name](missing) is False
    else:
        with pytest.raises(RuntimeError, match=r"^File not found: .*/gone\\xff$"):
            CALLS[name](missing)


SPARSE_FILE_REFERENCES = """
import hashlib, sys
path, leaf = sys.argv[1], int(sys.argv[2])
whole, last_chunk = hashlib.sha256(), hashlib.sha256()
zero_leaf, zero_leaf_digest, leaves = bytes(leaf), None, []
with open(path, "rb") as f:
    offset = 0
    while piece := f.read(leaf):
        whole.update(piece)
        if offset >= 3 << 30:
            last_chunk.update(piece)
        if piece == zero_leaf:
            zero_leaf_digest = zero_leaf_digest or hashlib.sha256(piece).hexdigest()
            leaves.append(zero_leaf_digest)
        else:
            leaves.append(hashlib.sha256(piece).hexdigest())
        offset += len(piece)
print(whole.hexdigest(), hashlib.sha256("".join(leaves).encode()).hexdigest(), last_chunk.hexdigest())
"""


def test_sparse_file_beyond_4_gib_in_every_hasher(memory_tmp):
    """Offsets past 2**32 must stay exact: a few marked bytes beyond 4 GiB in a
    sparse file (no disk cost), checked against hashlib."""
    size = (4 << 30) + (3 << 20) + 5
    marks = {(4 << 30) + 17: b"beyond-4GiB", size - 3: b"end"}
    header = json.dumps({"high": {"dtype": "U8", "shape": [16], "data_offsets": [(4 << 30) + 10, (4 << 30) + 26]},
                         "low": {"dtype": "U8", "shape": [8], "data_offsets": [0, 8]}}).encode()
    path = memory_tmp / "big.bin"
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header)
        f.truncate(size)
        for offset, data in marks.items():
            f.seek(offset)
            f.write(data)
    p = str(path)

    # The reference digests from one read of the file, made by another
    # process while the module's calls run: the whole file, each 512 MiB leaf
    # (all but the last are zeros, hashed once) and the last chunk of the
    # chunker, which starts at 3 GiB.
    leaf = 512 << 20  # at least 8 leaves, so the tree path is taken
    with subprocess.Popen([sys.executable, "-c", SPARSE_FILE_REFERENCES, p, str(leaf)], stdout=subprocess.PIPE,
                          text=True) as references:
        digest, tree = vornak_core.hash_file(p), vornak_core.hash_file_tree(p, leaf)
        chunks = vornak_core.chunk_and_hash_file(p, 256 << 20, 512 << 20, 1 << 30)
        whole, tree_of_leaves, last_chunk = references.communicate(timeout=600)[0].split()
    assert digest == whole
    assert tree == tree_of_leaves

    # Zeros never cut on content; the cut at 4 GiB would leave a tail under min_chunk.
    assert [c["offset"] for c in chunks] == [i << 30 for i in range(4)]
    assert sum(c["size"] for c in chunks) == size
    assert chunks[-1]["hash"] == last_chunk

    layers = {layer["name"]: layer for layer in vornak_core.split_and_hash_safetensors(p)}
    data_start = 8 + len(header)
    assert layers["high"]["offset"] == data_start + (4 << 30) + 10
    with open(p, "rb") as f:
        f.seek(data_start + (4 << 30) + 10)
        assert layers["high"]["hash"] == hashlib.sha256(f.read(16)).hexdigest()


PEAK_CHILD = """
import json, sys, vornak_core

def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM"))

before = peak()
try:
    vornak_core.split_and_hash_safetensors(sys.argv[1])
    message = None
except RuntimeError as e:
    message = str(e)
print(json.dumps({"growth": peak() - before, "message": message}))
"""

HUGE = 30_000_000


def peak_and_message(tmp_path, header: bytes) -> tuple[int, str | None]:
    """split_and_hash_safetensors on a file that is the header alone, in a
    child process: its peak memory growth and its error message."""
    path = tmp_path / "huge.safetensors"
    path.write_bytes(struct.pack("<Q", len(header)) + header)
    child = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(path)], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    return result["growth"], result["message"]


INVALID_LITERAL = ("[json.exception.parse_error.101] parse error at line 1, column {column}: syntax error while "
                   "parsing value - invalid literal; last read: '{start}...' ({length} bytes)")


@pytest.mark.parametrize(
    "header, message",
    [
        (b'{"' + b"x" * HUGE,
         f"[json.exception.parse_error.101] parse error at line 1, column {HUGE + 3}: syntax error while parsing "
         "object key - invalid string: missing closing quote; last read: '\"" + "x" * 255 + f"...' ({HUGE + 1} bytes); "
         "expected string literal"),
        (b"1" * HUGE, "[json.exception.out_of_range.406] number overflow parsing '" + "1" * 256 + f"...' ({HUGE} bytes)"),
        # It quotes all it read since the last string or number began.
        (b"[" + b"\r" * HUGE + b"x",
         INVALID_LITERAL.format(column=HUGE + 2, start="[" + "<U+000D>" * 255, length=HUGE + 2)),
        (b"[" + b"null," * (HUGE // 5) + b"x",
         INVALID_LITERAL.format(column=HUGE + 2, start="[" + ("null," * 52)[:255], length=HUGE + 2)),
        # No quote, but the library would still copy the stretch for its error handler.
        (b"[" + b"\r" * HUGE + b"}",
         f"[json.exception.parse_error.101] parse error at line 1, column {HUGE + 2}: syntax error while parsing "
         "value - unexpected '}'; expected '[', '{', or a literal"),
    ],
    ids=["unclosed string", "number overflow", "carriage returns", "literals", "carriage returns, unexpected token"],
)
@skip_under_asan
def test_huge_token_fails_with_a_short_message_and_no_more_memory_than_a_valid_header(tmp_path, header, message):
    """The parser's message quotes what it read since the last string or
    number began; 30 MB of it are quoted by their start and length, and
    failing costs less memory than reading a valid header of the same size
    (which holds a token that long whole)."""
    growth, error = peak_and_message(tmp_path, header)
    assert error == message
    assert growth <= 1.5 * len(header)

    valid_growth, valid_error = peak_and_message(tmp_path, b'{"__metadata__": {"k": "' + b"x" * HUGE + b'"}}')
    assert valid_error is None
    assert growth < valid_growth


def test_long_layer_names_are_shown_by_their_start(tmp_path):
    name = "n" * 10_000
    path = tmp_path / "names.safetensors"
    header = json.dumps({name: {"data_offsets": [0, 9]}}).encode()
    path.write_bytes(struct.pack("<Q", len(header)) + header + b"abcd")
    with pytest.raises(RuntimeError) as info:
        vornak_core.split_and_hash_safetensors(str(path))
    assert str(info.value) == f"Layer '{'n' * 256}... (10000 bytes)' data_offsets exceed file size in {path}"
