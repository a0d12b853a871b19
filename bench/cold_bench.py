"""Files not in the page cache: every function, hashlib.file_digest and `cat`
on the same file, each call made right after the page cache is dropped.

Most of what a model store hashes is read from the disk, not from memory, so
a function is only as fast as the reads it keeps in flight. `cat` reading the
file front to back, with the kernel's sequential read-ahead, is the yardstick:
each contender's MB/s is reported with its ratio to `cat`'s in the same
rounds. Rounds are interleaved (every contender once per round, in a rotated
order) so that a disk whose speed drifts shifts all of them alike.

Dropping the page cache needs root (`/proc/sys/vm/drop_caches`); where it is
refused the benchmark says so and exits without a table, since a warm run
would measure something else. Not a test.

    python bench/cold_bench.py [--file PATH] [--gib N] [--rounds N] [--out FILE] [--build LABEL=FOLDER ...]
        [--only TEXT ...]
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import importlib.util
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "scripts"))
from compare_speed import Worker, write_safetensors  # noqa: E402
from compare_wheel_speed import cpu_model  # noqa: E402

MiB = 1 << 20
DROP_CACHES = Path("/proc/sys/vm/drop_caches")
TENSOR = 64 * MiB


def drop_page_cache() -> None:
    os.sync()
    DROP_CACHES.write_text("3\n")


def can_drop_page_cache() -> bool:
    try:
        drop_page_cache()
        return True
    except OSError:
        return False


FUNCTIONS = {
    "`hash_file`": "vornak_core.hash_file(path)",
    "`hash_file_tree`": "vornak_core.hash_file_tree(path)",
    "`chunk_and_hash_file` (defaults)": "vornak_core.chunk_and_hash_file(path)",
    "`chunk_and_hash_file` (16K/64K/256K)": "vornak_core.chunk_and_hash_file(path, 16384, 65536, 262144)",
    "`split_and_hash_safetensors`": "vornak_core.split_and_hash_safetensors(path)",
}


def contenders(path: str, builds: dict[str, Worker]) -> dict[str, callable]:
    """Name -> a function that makes one call and returns its seconds; each
    build's calls run in a process of its own (two modules of one name cannot
    share an interpreter)."""

    def cat() -> float:
        start = time.perf_counter()
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start

    def file_digest() -> float:
        start = time.perf_counter()
        with open(path, "rb") as f:
            hashlib.file_digest(f, "sha256")
        return time.perf_counter() - start

    runs = {"`cat file > /dev/null`": cat, "`hashlib.file_digest`": file_digest}
    for function, code in FUNCTIONS.items():
        for label, build in builds.items():
            runs[f"{function}{' ' + label if label else ''}"] = lambda build=build, code=code: build.run(code, path, 1)
    return runs


def cold_seconds(call: callable) -> float:
    drop_page_cache()
    return call()


def warm_seconds(call: callable) -> float:
    call()  # brings the file into the page cache (it fits in memory)
    return call()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--file", type=Path, default=HERE / "out" / "cold_model.safetensors")
    parser.add_argument("--gib", type=float, default=4.0, help="size of the file to write if it is missing")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", type=Path, default=HERE / "cold_results.md")
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=FOLDER",
                        help="a build of the module to run (a folder holding vornak_core*.so); repeat to compare "
                             "builds in the same rounds; default: the installed module")
    parser.add_argument("--only", action="append", default=[], metavar="TEXT",
                        help="run only the functions whose name holds TEXT (cat and hashlib always run)")
    args = parser.parse_args()

    if not can_drop_page_cache():
        print(f"cold_bench: cannot write {DROP_CACHES} (needs root); skipped: a warm run measures something else")
        return 0
    if not args.file.exists():
        args.file.parent.mkdir(parents=True, exist_ok=True)
        print(f"writing {args.file} ({args.gib:g} GiB)")
        write_safetensors(args.file, [TENSOR] * max(int(args.gib * (1 << 30)) // TENSOR, 1))
    path = str(args.file)
    size = args.file.stat().st_size
    installed = Path(importlib.util.find_spec("vornak_core").origin).parent
    builds = {label: Worker(Path(folder)) for label, folder in (b.split("=", 1) for b in args.build)} or {
        "": Worker(installed)}
    runs = contenders(path, builds)
    names = [name for i, name in enumerate(runs) if i < 2 or not args.only or any(t in name for t in args.only)]
    cold: dict[str, list[float]] = {name: [] for name in names}
    for r in range(args.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            cold[name].append(cold_seconds(runs[name]))
            print(f"round {r + 1}: {name}: {size / cold[name][-1] / 1e6:.0f} MB/s", flush=True)
    warm = {name: warm_seconds(runs[name]) for name in names}
    for build in builds.values():
        build.close()

    rate = {name: size / statistics.median(times) / 1e6 for name, times in cold.items()}
    cat_name, peer_name = names[0], names[1]
    lines = [
        f"# Cold page cache: {size / (1 << 30):.2f} GiB safetensors file",
        "",
        f"{datetime.date.today()}, {cpu_model()}, {os.cpu_count()} CPUs, {platform.python_version()}; "
        f"median of {args.rounds} interleaved rounds, the page cache dropped before every call "
        "(`python bench/cold_bench.py`).",
        *[f"Build {label}: `{build.module}`." for label, build in builds.items() if label],
        "",
        "| contender | MB/s cold | x hashlib | / `cat` | MB/s warm |",
        "|---|---|---|---|---|",
    ]
    for name in names:
        warm_rate = "—" if name == cat_name else f"{size / warm[name] / 1e6:.0f}"
        lines.append(f"| {name} | {rate[name]:.0f} | {rate[name] / rate[peer_name]:.2f}x | "
                     f"{rate[name] / rate[cat_name]:.2f} | {warm_rate} |")
    table = "\n".join(lines) + "\n"
    print(table)
    args.out.write_text(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
