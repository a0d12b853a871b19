"""Indexes a folder of model files the way the vornak store does, into a JSON
manifest: per file its canonical digest, and its deduplication units (tensors
of .safetensors files, content-defined chunks of everything else).

A second run reuses the entries of files whose size and modification time are
unchanged, without reading them, and reports what the files hashed again add to
the store: the units not already in the previous manifest.

File names are passed to vornak_core as the bytes the OS uses (os.fsencode), so
a name that is not UTF-8 is indexed like any other; the manifest keeps it as
os.fsdecode gives it (its undecodable bytes as lone surrogates, which JSON
escapes as \\udcXX), and os.fsencode turns it back into those bytes.

    python examples/index_models.py [FOLDER] [--manifest PATH]

Without FOLDER it makes a sample folder in build/sample-models, indexes it,
appends to one file and indexes it again.
"""

import argparse
import hashlib
import json
import os
import shutil
import sys
import time
from collections.abc import Callable, Iterable, Set
from dataclasses import asdict, dataclass, field
from functools import partial
from pathlib import Path

from tqdm import tqdm

import vornak_core
import index_task
from index_task import os_path
from make_sample_models import make_sample_models

KiB = 1024
MANIFEST_NAME = ".vornak-manifest.json"
SAMPLE_FOLDER = Path(__file__).resolve().parents[1] / "build" / "sample-models"
# get_file_metadata counts mtime_ns from 2174-01-01, not from 1970.
FILE_TIME_OFFSET_NS = 6_437_664_000 * 10**9
# A file rewritten right after its metadata was read can keep its size and,
# within the clock's granularity, its mtime. As git does for its index, entries
# whose mtime is this close to the run that hashed them (or later) are hashed
# again, not trusted. The run's start rather than its end (the manifest's
# write time) is the reference, so that files hashed early in a long run are
# covered too.
RACY_MARGIN_NS = 2 * 10**9


@dataclass(frozen=True)
class ChunkSizes:
    """Small enough that chunk reuse shows on files of a few MiB; the module's
    defaults (512 KiB / 2 MiB / 8 MiB) suit multi-GiB checkpoints."""

    min_chunk: int = 16 * KiB
    avg_chunk: int = 64 * KiB
    max_chunk: int = 256 * KiB


@dataclass
class IndexRun:
    manifest: dict
    manifest_path: str
    hashed: list[str]
    skipped: list[str]
    # Hashes of the units in the previous manifest: what the store already holds.
    stored: Set[str] = field(default_factory=frozenset)


# Runs a per-file task over relative paths, yielding results as they finish.
Runner = Callable[[Callable[[str], dict], list[str]], Iterable[dict]]


def run_here(task: Callable[[str], dict], relpaths: list[str]) -> Iterable[dict]:
    return map(task, relpaths)


def shown(path: str) -> str:
    """A path fit to print whatever its bytes: those that are not UTF-8 as \\xff."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def file_time_now() -> int:
    """Now, in get_file_metadata's epoch."""
    return time.time_ns() - FILE_TIME_OFFSET_NS


def list_files(folder: str, manifest_path: str) -> list[str]:
    """Every file below `folder` but manifests: this run's, and any left by
    earlier runs that kept theirs elsewhere."""
    root = Path(folder)
    manifest = Path(manifest_path).resolve()
    return sorted(
        p.relative_to(root).as_posix()
        for p in root.rglob("*")
        if p.is_file() and p.name != MANIFEST_NAME and p.resolve() != manifest
    )


def read_manifest(manifest_path: str) -> dict | None:
    try:
        with open(manifest_path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def write_manifest(manifest_path: str, manifest: dict) -> None:
    partial_path = manifest_path + ".partial"
    with open(partial_path, "w") as f:
        json.dump(manifest, f, indent=1)
    os.replace(partial_path, manifest_path)


def trusted_entries(folder: str, previous: dict | None, chunk_sizes: ChunkSizes) -> dict[str, dict]:
    """The previous manifest's entries that can be reused without reading the file."""
    if previous is None or previous["chunk_sizes"] != asdict(chunk_sizes):
        return {}
    racy_from = previous["started_mtime_ns"] - RACY_MARGIN_NS
    return {
        entry["path"]: entry
        for entry in previous["files"]
        if entry["mtime_ns"] < racy_from
        and vornak_core.compare_metadata(os_path(folder, entry["path"]), entry["size"], entry["mtime_ns"])
    }


def build_manifest(
    folder: str | os.PathLike,
    manifest_path: str | os.PathLike | None = None,
    chunk_sizes: ChunkSizes = ChunkSizes(),
    run: Runner = run_here,
    progress: bool = True,
) -> IndexRun:
    started = file_time_now()
    folder = os.fspath(folder)
    manifest_path = os.fspath(manifest_path or os.path.join(folder, MANIFEST_NAME))
    previous = read_manifest(manifest_path)
    trusted = trusted_entries(folder, previous, chunk_sizes)
    relpaths = list_files(folder, manifest_path)
    skipped = [p for p in relpaths if p in trusted]
    to_hash = [p for p in relpaths if p not in trusted]

    entries = [trusted[p] for p in skipped]
    total = sum(os.path.getsize(os.path.join(folder, p)) for p in to_hash)
    with tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, desc="hashing", disable=not progress) as bar:
        # The task as its module holds it now (Dask reloads an uploaded module
        # where the scheduler runs in this process), with plain arguments:
        # both pickle by reference to what the workers import.
        task = partial(index_task.index_file, folder, chunk_sizes=asdict(chunk_sizes))
        for entry in run(task, to_hash):
            entries.append(entry)
            bar.update(entry["size"])

    manifest = {
        "chunk_sizes": asdict(chunk_sizes),
        "started_mtime_ns": started,
        "written_mtime_ns": file_time_now(),
        "files": sorted(entries, key=lambda e: e["path"]),
    }
    write_manifest(manifest_path, manifest)
    return IndexRun(manifest, manifest_path, to_hash, skipped, unit_hashes(previous))


def unit_hashes(manifest: dict | None) -> frozenset[str]:
    return frozenset(u["hash"] for e in manifest["files"] for u in e["units"]) if manifest else frozenset()


@dataclass
class Added:
    units: int = 0
    bytes: int = 0


def added_per_file(manifest: dict, stored: Set[str] = frozenset()) -> dict[str, Added]:
    """What each file adds to a store that holds the units `stored`: its units
    (by hash) neither stored nor in an earlier file of the manifest."""
    seen = set(stored)
    added = {}
    for entry in manifest["files"]:
        added[entry["path"]] = new = Added()
        for unit in entry["units"]:
            if unit["hash"] not in seen:
                seen.add(unit["hash"])
                new.units += 1
                new.bytes += unit["size"]
    return added


def verify_with_hashlib(folder: str, entry: dict) -> None:
    with open(os.path.join(folder, entry["path"]), "rb") as f:
        expected = hashlib.file_digest(f, "sha256").hexdigest()
    if entry["digest"] != expected:
        raise SystemExit(f"digest of {shown(entry['path'])} differs from hashlib's: {entry['digest']} != {expected}")
    print(f"verified: hash_file({shown(entry['path'])}) equals hashlib.sha256")


def human(n: float) -> str:
    if n < 1024:
        return f"{n:.0f} B"
    for unit in ("KiB", "MiB"):
        n /= 1024
        if n < 1024:
            return f"{n:.1f} {unit}"
    return f"{n / 1024:.1f} GiB"


def counted(n: int, kind: str) -> str:
    """"1 chunk", "31 chunks"."""
    return f"{n} {kind if n != 1 else kind.removesuffix('s')}"


def print_report(folder: str | os.PathLike, result: IndexRun) -> None:
    files = result.manifest["files"]
    in_folder = added_per_file(result.manifest)  # each unit once across the folder
    to_store = added_per_file(result.manifest, result.stored)
    print(f"  {'':8}{'path':44}{'size':>10}  {'units':11}{'new to the store':>20}")
    for entry in files:
        status = "skipped" if entry["path"] in result.skipped else "hashed"
        new = to_store[entry["path"]]
        added = f"{counted(new.units, entry['kind'])} {human(new.bytes)}" if new.units else "-"
        print(f"  {status:8}{shown(entry['path']):44}{human(entry['size']):>10}  "
              f"{counted(len(entry['units']), entry['kind']):11}{added:>20}")
    if files:
        verify_with_hashlib(os.fspath(folder), files[0])
    total, unique = sum(e["size"] for e in files), sum(a.bytes for a in in_folder.values())
    new_units, new_bytes = sum(a.units for a in to_store.values()), sum(a.bytes for a in to_store.values())
    print(f"files         {len(files)} (hashed {len(result.hashed)}, skipped {len(result.skipped)})")
    print(f"total bytes   {total:,} ({human(total)})")
    print(f"unique bytes  {unique:,} ({human(unique)})")
    print(f"dedup ratio   {total / unique if unique else 1:.2f}x")
    against = "not in the previous manifest" if result.stored else "(no previous manifest)"
    print(f"store adds    {new_bytes:,} bytes ({human(new_bytes)}) in {counted(new_units, 'units')} {against}")
    print(f"manifest      {result.manifest_path}")


def fresh_sample_folder() -> Path:
    shutil.rmtree(SAMPLE_FOLDER, ignore_errors=True)
    return make_sample_models(SAMPLE_FOLDER)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", help="folder of model files (default: a fresh sample folder)")
    parser.add_argument("--manifest", help=f"manifest path (default: FOLDER/{MANIFEST_NAME})")
    args = parser.parse_args(argv)

    if args.folder:
        print_report(args.folder, build_manifest(args.folder, args.manifest))
        return
    run_sample_demo(fresh_sample_folder(), args.manifest)


def run_sample_demo(folder: Path, manifest_path: str | None = None) -> None:
    """Indexes the sample folder, appends to its checkpoint and indexes it again."""
    print(f"== first run over the sample folder {folder}")
    print_report(folder, build_manifest(folder, manifest_path))
    with open(folder / "checkpoint.ckpt", "ab") as f:
        f.write(b"\0" * 1000)
    print("\n== second run, after appending 1000 bytes to checkpoint.ckpt")
    print_report(folder, build_manifest(folder, manifest_path))


if __name__ == "__main__":
    main(sys.argv[1:])
