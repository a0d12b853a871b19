"""Ctrl-C stops a long call: SIGINT during any of the long functions raises
KeyboardInterrupt within 0.2 s, leaves no descriptor or thread behind, and the
next call works; an exception raised by the user's own signal handler leaves
the call unchanged.

The signal comes from another process: no Python thread of this one runs
while a call holds the interpreter lock."""

import hashlib
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import vornak_core

GiB = 1 << 30
# Sparse: no disk, and more than the signal's delay of hashing even spread
# over 128 cores.
SIZE = 256 * GiB
# Where the big files go: a first read of a hole on a disk filesystem makes
# the kernel allocate and zero its pages through readahead, which can hold one
# pread for 100-300 ms with readers on every core, a wait no program can cut
# short; tmpfs reads holes as zeros without allocating anything.
MEMORY_FOLDER = "/dev/shm"
DELAY = 0.3  # from starting the sender to its signal
LATENCY = 0.2

CALLS = {
    "hash_file": lambda files: vornak_core.hash_file(files["plain"]),
    "hash_file_tree": lambda files: vornak_core.hash_file_tree(files["plain"]),
    "chunk_and_hash_file": lambda files: vornak_core.chunk_and_hash_file(files["plain"]),
    "split_and_hash_safetensors": lambda files: vornak_core.split_and_hash_safetensors(files["safetensors"]),
}

SENDER = """
import os, signal, sys, time
time.sleep(float(sys.argv[2]))
sent = time.monotonic()
os.kill(int(sys.argv[1]), signal.SIGINT)
print(sent, flush=True)
"""


@pytest.fixture(scope="module")
def big_files(tmp_path_factory):
    """A sparse file of zeros, and a safetensors file whose few huge tensors
    are zeros; plus small ones of each kind for the call after."""
    if os.access(MEMORY_FOLDER, os.W_OK):
        with tempfile.TemporaryDirectory(dir=MEMORY_FOLDER) as folder:
            yield write_files(Path(folder))
    else:
        yield write_files(tmp_path_factory.mktemp("interrupts"))


def write_files(folder: Path) -> dict:
    files = {}
    for prefix, size in [("", SIZE), ("small_", 3 << 20)]:
        plain = folder / f"{prefix}plain.bin"
        with open(plain, "wb") as f:
            f.truncate(size)
        each = size // 4
        header = json.dumps(
            {f"t{i}": {"dtype": "U8", "shape": [each], "data_offsets": [i * each, (i + 1) * each]} for i in range(4)}
        ).encode()
        tensors = folder / f"{prefix}model.safetensors"
        with open(tensors, "wb") as f:
            f.write(struct.pack("<Q", len(header)) + header)
            f.truncate(8 + len(header) + 4 * each)
        files[f"{prefix}plain"], files[f"{prefix}safetensors"] = str(plain), str(tensors)
    return files


def small(files) -> dict:
    return {"plain": files["small_plain"], "safetensors": files["small_safetensors"]}


def leftovers() -> tuple[int, int]:
    """Open descriptors and threads of this process."""
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def settled_leftovers(before: tuple[int, int]) -> tuple[int, int]:
    """leftovers() once they are back to `before`, or after a second. A joined
    thread can still be listed for a moment: the join returns when the kernel
    clears its thread id, before the thread has left the process's list, and
    on a loaded machine it may be descheduled in between. A thread left
    running stays listed."""
    deadline = time.monotonic() + 1.0
    now = leftovers()
    while now != before and time.monotonic() < deadline:
        time.sleep(0.001)
        now = leftovers()
    return now


@dataclass
class Interrupted:
    error: BaseException
    latency: float  # from the signal to the exception
    before: tuple[int, int]
    after: tuple[int, int]


def interrupt(call) -> Interrupted:
    """Runs `call` while another process sends SIGINT DELAY s into it."""
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()), str(DELAY)],
                              stdout=subprocess.PIPE, text=True)
    try:
        before = leftovers()  # the sender's pipe included
        error = None
        try:
            call()
        except BaseException as e:  # noqa: B902: KeyboardInterrupt is the point
            caught, error = time.monotonic(), e
        after = settled_leftovers(before)
        try:
            sent = float(sender.stdout.readline())
        except KeyboardInterrupt:
            pytest.fail("the call returned before the signal came: make the file larger")
        assert error is not None, "the call returned, though the signal came during it"
        return Interrupted(error, caught - sent, before, after)
    finally:
        sender.stdout.close()
        sender.wait()


@pytest.fixture
def sigint_raises_keyboard_interrupt():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("name", list(CALLS))
def test_sigint_stops_the_call_and_leaves_nothing_behind(big_files, sigint_raises_keyboard_interrupt, name):
    expected_small = CALLS[name](small(big_files))

    result = interrupt(lambda: CALLS[name](big_files))

    assert isinstance(result.error, KeyboardInterrupt)
    assert result.latency <= LATENCY
    assert result.after == result.before
    # The next call works, and gives what it gave before.
    assert CALLS[name](small(big_files)) == expected_small
    with open(big_files["small_plain"], "rb") as f:
        assert vornak_core.hash_file(big_files["small_plain"]) == hashlib.file_digest(f, "sha256").hexdigest()


class Stop(Exception):
    """The user's own exception, raised by their signal handler."""


@pytest.mark.parametrize("name", ["hash_file", "split_and_hash_safetensors"])
def test_the_exception_of_the_users_handler_propagates_unchanged(big_files, name):
    raised = []

    def handler(signum, frame):
        raised.append(Stop(f"signal {signum}"))
        raise raised[-1]

    previous = signal.signal(signal.SIGINT, handler)
    try:
        result = interrupt(lambda: CALLS[name](big_files))
    finally:
        signal.signal(signal.SIGINT, previous)

    assert len(raised) == 1 and result.error is raised[0]
    assert result.error.__cause__ is None and result.error.__context__ is None
    assert result.latency <= LATENCY
    assert result.after == result.before
