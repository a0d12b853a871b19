"""Digests of an installed vornak_core over a fixed set of sample files.

    digest_probe.py write DIR            writes the sample files
    digest_probe.py probe DIR            prints the module's results as JSON
    digest_probe.py check DIR RUN.json…  checks that the runs agree with each
                                         other and with hashlib

The packaging stage probes the installed wheel (also on an emulated processor
without AVX2 and the SHA extensions) and the module built from the sdist;
`check` runs outside the emulator, so hashlib there is an independent oracle.
Only the standard library is used: the sdist's environment has nothing else.
"""

import hashlib
import json
import random
import struct
import sys
from pathlib import Path

KiB = 1024
TREE_LEAF = 64 * KiB
CHUNK_SIZES = (16 * KiB, 64 * KiB, 256 * KiB)
TENSORS = {"embed.weight": ("F32", [256, 256], 4), "head.bias": ("U8", [1000], 1)}


def random_bytes(seed: int, n: int) -> bytes:
    return random.Random(seed).randbytes(n)


def safetensors_file(rng_seed: int) -> bytes:
    """A small safetensors file, written out by hand to its published layout."""
    header, data, offset = {"__metadata__": {"format": "pt"}}, b"", 0
    for name, (dtype, shape, width) in TENSORS.items():
        size = width
        for extent in shape:
            size *= extent
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + size]}
        data += random_bytes(rng_seed + offset, size)
        offset += size
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def samples() -> dict[str, bytes]:
    return {
        "empty.bin": b"",
        "small.bin": random_bytes(1, 1000),
        "blocks.bin": random_bytes(2, 3 * 1024 * KiB + 7),  # 49 tree leaves, many chunks
        "model.safetensors": safetensors_file(3),
    }


def in_memory() -> bytes:
    return random_bytes(4, 1024 * KiB + 1)


def write(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in samples().items():
        (folder / name).write_bytes(content)


def probe(folder: Path) -> dict:
    import vornak_core

    results: dict = {"hash_bytes": vornak_core.hash_bytes(in_memory())}
    for name in samples():
        path = str(folder / name)
        results[name] = {
            "hash_file": vornak_core.hash_file(path),
            "hash_file_sequential": vornak_core.hash_file_sequential(path),
            "hash_file_tree": vornak_core.hash_file_tree(path, TREE_LEAF, 3),
            "chunk_and_hash_file": vornak_core.chunk_and_hash_file(path, *CHUNK_SIZES),
        }
    results["layers"] = vornak_core.split_and_hash_safetensors(str(folder / "model.safetensors"))
    return results


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def tree_digest(content: bytes) -> str:
    if len(content) < 8 * TREE_LEAF:  # a file of fewer than eight leaves is hashed whole
        return sha(content)
    leaves = (sha(content[i : i + TREE_LEAF]).encode() for i in range(0, len(content), TREE_LEAF))
    return sha(b"".join(leaves))


def assert_ranges_tile(content: bytes, ranges: list[dict]) -> None:
    """The ranges cover the content end to end, each with its own digest."""
    position = 0
    for entry in ranges:
        assert entry["offset"] == position, entry
        assert entry["hash"] == sha(content[position : position + entry["size"]]), entry
        position += entry["size"]
    assert position == len(content)


def check(folder: Path, runs: list[dict]) -> None:
    first, *others = runs
    for index, other in enumerate(others, 1):
        assert other == first, f"run {index} differs from run 0"
    assert first["hash_bytes"] == sha(in_memory())
    for name, content in samples().items():
        found = first[name]
        assert content == (folder / name).read_bytes(), name
        assert found["hash_file"] == found["hash_file_sequential"] == sha(content), name
        assert found["hash_file_tree"] == tree_digest(content), name
        assert_ranges_tile(content, found["chunk_and_hash_file"])
    assert len(first["blocks.bin"]["chunk_and_hash_file"]) > 10
    layers = first["layers"]
    assert [layer["name"] for layer in layers] == ["__header__", *TENSORS]
    assert_ranges_tile(samples()["model.safetensors"], layers)


def main(command: str, folder: str, *runs: str) -> None:
    if command == "write":
        write(Path(folder))
    elif command == "probe":
        json.dump(probe(Path(folder)), sys.stdout, indent=1)
    elif command == "check":
        check(Path(folder), [json.loads(Path(run).read_text()) for run in runs])
        print(f"digests agree with hashlib in {len(runs)} runs")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(*sys.argv[1:])
