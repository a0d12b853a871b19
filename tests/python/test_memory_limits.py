"""Out of memory is a MemoryError and the process lives on: every heavy call,
run in a child process whose address space is limited (RLIMIT_AS, set before
the module is imported), either returns the right result or raises
MemoryError, and the child exits normally, also when an exception was caught
before (the first exception of a thread needs memory of its own), and also on
a Python thread other than the one that imported the module."""

import hashlib
import json
import struct
import subprocess
import sys

import pytest

import vornak_core
from conftest import skip_under_asan

pytestmark = skip_under_asan

MiB = 1 << 20
LIMITS_MIB = [192, 256, 384]  # the interpreter itself needs about 30 MiB of address space
ENTRIES = 1_000_000
BIG = 256 * MiB


def fingerprint(result) -> str:
    return hashlib.sha256(repr(result).encode()).hexdigest()


@pytest.fixture(scope="module")
def heavy_calls(tmp_path_factory):
    """Python expressions of the calls (with `P` the file they read), their
    files, and the fingerprint of each right result or error message."""
    d = tmp_path_factory.mktemp("memory")
    # A million small entries; the last one in key order fails its offset
    # check, so the right outcome is that RuntimeError. The variant without it
    # returns a list of a million and one layers.
    entries = ",".join(f'"{i}":{{"data_offsets":[0,0]}}' for i in range(ENTRIES))
    for name, text in [("million_ok", "{" + entries + "}"),
                       ("million_bad", "{" + entries + ',"~last":{"data_offsets":[0,1]}}')]:
        (d / name).write_bytes(struct.pack("<Q", len(text)) + text.encode())
    big = d / "sparse.bin"
    with open(big, "wb") as f:
        f.truncate(BIG)
    header = json.dumps({f"t{i}": {"data_offsets": [i * BIG // 8, (i + 1) * BIG // 8]} for i in range(8)}).encode()
    big_st = d / "sparse.safetensors"
    with open(big_st, "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header)
        f.truncate(8 + len(header) + BIG)
    calls = {
        "million entries": ("vornak_core.split_and_hash_safetensors(P)", d / "million_ok"),
        "million entries, last bad": ("vornak_core.split_and_hash_safetensors(P)", d / "million_bad"),
        "tree hash": ("vornak_core.hash_file_tree(P, 1 << 20)", big),
        "chunker": ("vornak_core.chunk_and_hash_file(P)", big),
        "safetensors": ("vornak_core.split_and_hash_safetensors(P)", big_st),
    }
    expected = {}
    for case, (expression, path) in calls.items():
        try:
            expected[case] = fingerprint(eval(expression, {"vornak_core": vornak_core, "P": str(path)}))
        except RuntimeError as e:
            expected[case] = fingerprint(str(e))
    return calls, expected


CHILD = """
import hashlib, resource, sys, threading
limit = {limit} * (1 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import vornak_core
P = {path!r}

def call():
    if {earlier}:
        try:
            vornak_core.hash_file(P + ".missing")
        except RuntimeError:
            pass
    try:
        result = {expression}
    except MemoryError:
        print("MemoryError")
    except RuntimeError as e:
        print(hashlib.sha256(repr(str(e)).encode()).hexdigest())
    else:
        print(hashlib.sha256(repr(result).encode()).hexdigest())

if {second_thread}:
    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
else:
    call()
"""


@pytest.mark.parametrize(
    "earlier, second_thread",
    [(False, False), (True, False), (False, True)],
    ids=["first exception", "after a caught one", "first exception of a second thread"],
)
@pytest.mark.parametrize("limit", LIMITS_MIB)
@pytest.mark.parametrize(
    "case", ["million entries", "million entries, last bad", "tree hash", "chunker", "safetensors"]
)
def test_memory_error_or_right_result_under_an_address_space_limit(heavy_calls, case, limit, earlier, second_thread):
    calls, expected = heavy_calls
    expression, path = calls[case]
    code = CHILD.format(limit=limit, path=str(path), earlier=earlier, expression=expression,
                        second_thread=second_thread)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() in (expected[case], "MemoryError"), child.stderr
    assert child.stderr == ""


EXHAUSTED = """
import ctypes, resource, threading
import vornak_core
P = {path!r}
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p

def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize"))

def call():
    {first_call}
    # No address space left, and the heap allocated to its last small block.
    resource.setrlimit(resource.RLIMIT_AS, (vm_size(), resource.RLIM_INFINITY))
    for size in (1 << 20, 1 << 12, 256, 16):
        while libc.malloc(size):
            pass
    try:
        vornak_core.hash_file(P + ".missing")
    except (MemoryError, RuntimeError) as e:
        print(type(e).__name__)

thread = threading.Thread(target=call)
thread.start()
thread.join()
"""

FIRST_CALLS = [
    "vornak_core.hash_file(P)",
    "vornak_core.hash_file_sequential(P)",
    "vornak_core.hash_file_tree(P)",
    "vornak_core.hash_bytes(b'')",
    "vornak_core.compare_metadata(P, 0, 0)",
    "vornak_core.get_file_metadata(P)",
    "vornak_core.split_and_hash_safetensors(P)",
    "vornak_core.chunk_and_hash_file(P)",
]


@pytest.mark.parametrize("first_call", FIRST_CALLS)
def test_a_thread_that_called_in_raises_with_memory_exhausted(tmp_path, first_call):
    """A thread's first call of any function reserves what its exceptions
    need: a later failure with no memory left at all is still an exception,
    not "cannot allocate memory for thread-local data: ABORT"."""
    path = tmp_path / "small.safetensors"
    path.write_bytes(struct.pack("<Q", 2) + b"{}")
    code = EXHAUSTED.format(path=str(path), first_call=first_call)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() in ("MemoryError", "RuntimeError")
