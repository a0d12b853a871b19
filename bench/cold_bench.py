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
import os
import platform
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MiB = 1 << 20
DROP_CACHES = Path("/proc/sys/vm/drop_caches")


def write_model(path: Path, size: int) -> None:
    """A safetensors file of about `size` bytes: 64 MiB tensors of random
    bytes (each a rotation of one random block, so writing it is quick and
    no two tensors are equal)."""
    import json

    tensor = 64 * MiB
    count = max(size // tensor, 1)
    header = {f"layer{i}.weight": {"dtype": "U8", "shape": [tensor], "data_offsets": [i * tensor, (i + 1) * tensor]}
              for i in range(count)}
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    block = os.urandom(tensor)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)) + text)
        for i in range(count):
            shift = i * 4096
            out.write(block[shift:] + block[:shift])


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

# Runs one call per line of input ("code") on the file in argv[2], with the
# module found first in argv[1] (the installed one when empty), and answers
# with its seconds: a process per build, since two modules of one name
# cannot share an interpreter.
WORKER = """
import sys, time
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
import vornak_core
path = sys.argv[2]
print(vornak_core.__file__, flush=True)
for line in sys.stdin:
    compiled = compile(line.strip(), "call", "eval")
    start = time.perf_counter()
    eval(compiled)
    print(time.perf_counter() - start, flush=True)
"""


class Build:
    """A worker process with one build of the module loaded."""

    def __init__(self, folder: str, path: str) -> None:
        self.process = subprocess.Popen([sys.executable, "-c", WORKER, folder, path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.module = self.process.stdout.readline().strip()

    def seconds(self, code: str) -> float:
        self.process.stdin.write(code + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def contenders(path: str, builds: dict[str, Build]) -> dict[str, callable]:
    """Name -> a function that makes one call and returns its seconds."""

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
            runs[f"{function}{' ' + label if label else ''}"] = lambda build=build, code=code: build.seconds(code)
    return runs


def cold_seconds(call: callable) -> float:
    drop_page_cache()
    return call()


def warm_seconds(call: callable) -> float:
    call()  # brings the file into the page cache (it fits in memory)
    return call()


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs"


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
        write_model(args.file, int(args.gib * (1 << 30)))
    path = str(args.file)
    size = args.file.stat().st_size
    builds = {label: Build(folder, path) for label, folder in (b.split("=", 1) for b in args.build)} or {
        "": Build("", path)}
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
        f"{datetime.date.today()}, {machine()}, {platform.python_version()}; "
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
