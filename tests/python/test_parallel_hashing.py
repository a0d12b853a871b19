"""What the three parallel hashers share: many units hashed at once in the lanes
of each worker, read from one open file, against hashlib; the worker count; a
file renamed over the path during a call; memory that does not grow with the
number of units; threads that cannot start."""

import ast
import hashlib
import os
import json
import random
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from safetensors.numpy import save_file

import vornak_core
from conftest import run_unprivileged, skip_under_asan

MiB = 1024 * 1024
PIECE = 128 * 1024  # what a lane reads at a time
# Around a block (64), the padding (a 56-byte tail still takes the length,
# 56 does not) and a piece.
EDGE_LENGTHS = [1, 55, 56, 63, 64, 65, 119, 120, PIECE - 1, PIECE, PIECE + 1]


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def tree_oracle(data: bytes, leaf: int) -> str:
    return sha("".join(sha(data[i:i + leaf]) for i in range(0, len(data), leaf)).encode())


@pytest.mark.parametrize("leaf", EDGE_LENGTHS)
def test_tree_leaves_of_edge_lengths(make_file, leaf):
    # Nine to forty leaves, the last one shorter.
    data = random.Random(leaf).randbytes(leaf * (8 + 32 * (leaf < 1000)) + leaf // 2 + 1)
    assert vornak_core.hash_file_tree(make_file(data), leaf, 0) == tree_oracle(data, leaf)


@pytest.mark.parametrize("length", EDGE_LENGTHS)
def test_fixed_length_chunks_of_edge_lengths(make_file, length):
    # min = avg = max cuts every `length` bytes; the tail rule merges the rest
    # (shorter than `length`) into the last chunk.
    rest = (length - 1) // 2
    data = random.Random(length).randbytes(length * 9 + rest)
    chunks = vornak_core.chunk_and_hash_file(make_file(data), length, length, length)
    assert [(c["offset"], c["size"]) for c in chunks] == [(i * length, length) for i in range(8)] + [
        (8 * length, length + rest)]
    assert all(c["hash"] == sha(data[c["offset"]:c["offset"] + c["size"]]) for c in chunks)


def test_tensors_of_edge_lengths_with_a_huge_one_among_tiny_ones(tmp_path):
    """Lanes take tensors of every edge length in shuffled order, so they end at
    different times; one tensor of several pieces runs while hundreds of tiny
    ones come and go in the other lanes."""
    rng = np.random.default_rng(5)
    lengths = [0] + EDGE_LENGTHS * 3 + [3] * 300 + [5 * MiB + 3]
    random.Random(6).shuffle(lengths)
    tensors = {f"t{i:04d}": rng.integers(0, 256, n, dtype=np.uint8) for i, n in enumerate(lengths)}
    path = str(tmp_path / "model.safetensors")
    save_file(tensors, path)
    content = open(path, "rb").read()
    data_start = 8 + struct.unpack("<Q", content[:8])[0]
    layers = vornak_core.split_and_hash_safetensors(path)
    assert [layer["name"] for layer in layers[1:]] == sorted(tensors)  # the writer lays them out by name
    assert layers[0]["hash"] == sha(content[:data_start])
    for layer in layers[1:]:
        assert layer["hash"] == sha(tensors[layer["name"]].tobytes()), layer["name"]
        assert layer["hash"] == sha(content[layer["offset"]:layer["offset"] + layer["size"]])


@pytest.mark.parametrize("num_threads", [2**31 - 1, 1000, 3])
def test_far_more_threads_asked_than_units(make_file, num_threads):
    data = b"0123456789"
    assert vornak_core.hash_file_tree(make_file(data), 1, num_threads) == tree_oracle(data, 1)


def write_model(path, seed: int, tensors: int, size: int) -> None:
    rng = np.random.default_rng(seed)
    save_file({f"w{i:03d}": rng.integers(0, 256, size // tensors, dtype=np.uint8) for i in range(tensors)}, str(path))


def test_file_renamed_over_the_path_during_calls(tmp_path):
    """Another process keeps renaming one of two files over the path, the way
    checkpoints are saved. Every call returns the results of one of the two
    files, or fails; none returns a mix of both."""
    sources = [tmp_path / "a.safetensors", tmp_path / "b.safetensors"]
    write_model(sources[0], 1, 64, 24 * MiB)
    write_model(sources[1], 2, 48, 20 * MiB)
    path = tmp_path / "model.safetensors"
    calls = {
        "tree": lambda p: vornak_core.hash_file_tree(p, 64 * 1024),
        "chunks": lambda p: vornak_core.chunk_and_hash_file(p, 16 * 1024, 64 * 1024, 256 * 1024),
        "layers": lambda p: vornak_core.split_and_hash_safetensors(p),
    }
    expected = {name: [call(str(s)) for s in sources] for name, call in calls.items()}
    os.link(sources[0], path)
    renamer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import os, itertools
        sources, path = {[str(s) for s in sources]!r}, {str(path)!r}
        temporary = path + ".tmp"
        for i in itertools.count(1):  # the path starts as sources[0]
            os.link(sources[i % 2], temporary)
            os.replace(temporary, path)
    """)])
    try:
        outcomes = {name: set() for name in calls}
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline or any(len(o) < 2 for o in outcomes.values()):
            for name, call in calls.items():
                try:
                    result = call(str(path))
                except RuntimeError:
                    outcomes[name].add("error")
                    continue
                assert result in expected[name], name
                outcomes[name].add(expected[name].index(result))
            if time.monotonic() > deadline + 30:
                break
    finally:
        renamer.kill()
        renamer.wait()
    # Both files were seen by every function: the renames did land mid-run.
    assert all({0, 1} <= o for o in outcomes.values()), outcomes


def run_fresh(code: str) -> str:
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    return out.stdout


def peak_memory_kib(call: str) -> tuple[int, str]:
    """Evaluates `call` in a fresh process: how far its peak resident memory
    rose over the call, in KiB, and the value's str."""
    out = run_fresh(f"""
        import vornak_core
        def kib(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(field))
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restarts the peak (VmHWM) from the current size
        before = kib("VmRSS:")
        value = {call}
        print(kib("VmHWM:") - before, value)
    """)
    peak, value = out.split(maxsplit=1)
    return int(peak), value.strip()


@skip_under_asan
@pytest.mark.parametrize("sizes", [(), (16384, 65536, 262144)], ids=["defaults", "hashed in place"])
def test_chunker_memory_stays_within_the_bound_on_a_4_gib_file(sizes):
    """Peak memory stays within workers x 8 MiB + 16 MiB, and up to 1 KiB per
    chunk for the results, on a sparse 4 GiB file in memory (tmpfs)."""
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None) as folder:
        path = Path(folder) / "sparse.bin"
        with open(path, "wb") as f:
            f.truncate(4 << 30)
        peak, count = peak_memory_kib(f"len(vornak_core.chunk_and_hash_file({str(path)!r}, *{sizes!r}))")
    count = int(count)
    assert count == 4 * 1024 * MiB // (sizes[2] if sizes else 8 * MiB)  # zeros are cut at max_chunk
    workers = len(os.sched_getaffinity(0))
    assert peak <= (workers * 8 + 16) * 1024 + count


@skip_under_asan
def test_memory_does_not_grow_with_the_number_of_leaves(tmp_path):
    """Four million 16-byte leaves of a 64 MiB file: peak memory stays within
    workers x 8 MiB + 16 MiB (the root takes the leaf digests as they come)."""
    path = tmp_path / "big.bin"
    path.write_bytes(random.Random(9).randbytes(64 * MiB))
    peak, _ = peak_memory_kib(f"vornak_core.hash_file_tree({str(path)!r}, 16)")
    workers = len(os.sched_getaffinity(0))
    assert peak <= (workers * 8 + 16) * 1024


def test_the_calling_thread_does_the_work_when_no_thread_can_start(public_tmp):
    data = random.Random(3).randbytes(5 * MiB + 3)
    path = public_tmp / "five_mib.bin"
    path.write_bytes(data)
    path.chmod(0o644)
    layers = public_tmp / "layers.safetensors"
    header = json.dumps({"a": {"data_offsets": [0, 3 * MiB]}, "b": {"data_offsets": [3 * MiB, 5 * MiB + 3]}}).encode()
    layers.write_bytes(struct.pack("<Q", len(header)) + header + data)
    layers.chmod(0o644)
    # One search segment: held in memory, its chunks hashed by two threads where they can start.
    small = public_tmp / "three_mib.bin"
    small.write_bytes(data[:3 * MiB])
    small.chmod(0o644)
    expected = [
        [vornak_core.hash_file_tree(str(path), 65536)],
        vornak_core.split_and_hash_safetensors(str(layers)),
        vornak_core.chunk_and_hash_file(str(path), 65536, 262144, 1 * MiB),
        vornak_core.chunk_and_hash_file(str(small), 65536, 262144, 1 * MiB),
        # Chunks this short are hashed from the bytes the search read.
        vornak_core.chunk_and_hash_file(str(path), 16384, 65536, 262144),
    ]
    result = run_unprivileged(textwrap.dedent(f"""
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        print(vornak_core.hash_file({str(path)!r}))
        print(repr([[vornak_core.hash_file_tree({str(path)!r}, 65536)],
                    vornak_core.split_and_hash_safetensors({str(layers)!r}),
                    vornak_core.chunk_and_hash_file({str(path)!r}, 65536, 262144, {MiB}),
                    vornak_core.chunk_and_hash_file({str(small)!r}, 65536, 262144, {MiB}),
                    vornak_core.chunk_and_hash_file({str(path)!r}, 16384, 65536, 262144)]))
    """))
    assert result.returncode == 0, result.stderr
    digest, rest = result.stdout.split("\n", 1)
    assert digest == sha(data)
    assert ast.literal_eval(rest) == expected
