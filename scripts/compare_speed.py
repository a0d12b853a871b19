"""Speed of two builds of the module side by side, per call, on the same warm
files: each build runs in its own worker process (two modules of one name
cannot share an interpreter), and the workers take turns, round by round, in
alternating order. For each function and file it prints the median time per
call of each build and their ratio (new / old; above 1 is slower). Each call
is repeated to last a few milliseconds. Not a test.

    .venv/bin/python scripts/compare_speed.py OLD_FOLDER NEW_FOLDER [--rounds N] [--large-mib N] [--only TEXT ...]
        [--layouts]

A folder holds a built vornak_core*.so (a CMake build folder, or an unpacked
wheel). The files: random data of 4 KiB to --large-mib MiB, and safetensors
files of two tensors, of 20,000 tensors of 4 KiB and of 20,000 empty ones;
with --layouts also bench/layout_bench.py's three shard layouts (2.2 GB).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare_wheel_speed import cpu_model  # noqa: E402

KiB, MiB = 1024, 1024 * 1024
CHUNKERS = {
    "chunk defaults": "vornak_core.chunk_and_hash_file(path)",
    "chunk 16K/64K/256K": "vornak_core.chunk_and_hash_file(path, 16384, 65536, 262144)",
}
PLAIN = {"hash_file": "vornak_core.hash_file(path)", "hash_file_tree": "vornak_core.hash_file_tree(path)", **CHUNKERS}
MODEL = {"split_and_hash_safetensors": "vornak_core.split_and_hash_safetensors(path)"}
# Short leaves, read many to a span (bench/leaf_sweep.py has the whole range).
LEAVES = {f"hash_file_tree leaf {leaf}": f"vornak_core.hash_file_tree(path, {leaf})" for leaf in (256, 4096, 65536)}

# Reads "code<TAB>path<TAB>repeats" per line, runs the code that many times
# and answers with the wall-clock seconds per call.
WORKER = """
import sys, time
sys.path.insert(0, sys.argv[1])
import vornak_core
print(vornak_core.__file__, flush=True)
for line in sys.stdin:
    code, path, repeats = line.rstrip("\\n").split("\\t")
    compiled = compile(code, "case", "eval")
    start = time.perf_counter()
    for _ in range(int(repeats)):
        eval(compiled)
    print((time.perf_counter() - start) / int(repeats), flush=True)
"""


class Worker:
    def __init__(self, folder: Path) -> None:
        self.process = subprocess.Popen([sys.executable, "-c", WORKER, str(folder)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.module = self.process.stdout.readline().strip()

    def run(self, code: str, path: Path, repeats: int) -> float:
        self.process.stdin.write(f"{code}\t{path}\t{repeats}\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def write_safetensors(path: Path, tensors: list[int]) -> None:
    """uint8 tensors of the given byte sizes, back to back, random content."""
    header, offset = {}, 0
    for i, size in enumerate(tensors):
        header[f"t{i:05d}"] = {"dtype": "U8", "shape": [size], "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for size in tensors:
            f.write(os.urandom(size))


def layout_files(folder: Path) -> list[tuple[str, Path, dict[str, str]]]:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
    import layout_bench  # noqa: E402

    out = []
    for index, (name, tensors) in enumerate(layout_bench.LAYOUTS.items()):
        path = folder / f"layout_{index}.safetensors"
        layout_bench.write_layout(path, tensors)
        out.append((name, path, MODEL))
    return out


def files(folder: Path, large_mib: int) -> list[tuple[str, Path, dict[str, str]]]:
    out = []
    for size in (4 * KiB, MiB, 8 * MiB, 64 * MiB, large_mib * MiB):
        path = folder / f"plain_{size}.bin"
        with open(path, "wb") as f:
            for start in range(0, size, MiB):
                f.write(os.urandom(min(MiB, size - start)))
        cases = {**PLAIN, **LEAVES} if size >= 8 * MiB else PLAIN
        out.append((f"{size // MiB} MiB" if size >= MiB else f"{size // KiB} KiB", path, cases))
    for name, tensors in (("2 x 32 MiB tensors", [32 * MiB] * 2), ("20,000 x 4 KiB tensors", [4 * KiB] * 20000),
                          ("20,000 empty tensors", [0] * 20000), ("2 x 512 KiB tensors", [512 * KiB] * 2)):
        path = folder / (name.replace(" ", "_").replace(",", "") + ".safetensors")
        write_safetensors(path, tensors)
        out.append((name, path, MODEL))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", type=Path)
    parser.add_argument("new", type=Path)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--only", nargs="*", default=[], metavar="TEXT",
                        help="only the cases whose 'file function' label holds one of these texts")
    parser.add_argument("--layouts", action="store_true", help="also the shard layouts of bench/layout_bench.py")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        inputs = files(Path(folder), args.large_mib)
        if args.layouts:
            inputs += layout_files(Path(folder))
        for _, path, _ in inputs:
            path.read_bytes()  # warm in the page cache
        workers = {"old": Worker(args.old), "new": Worker(args.new)}
        assert workers["old"].module != workers["new"].module, [w.module for w in workers.values()]
        print(f"{cpu_model()}, {os.cpu_count()} cores; warm files, median of {args.rounds} interleaved rounds")
        for name, worker in workers.items():
            print(f"  {name}: {worker.module}")
        print(f"{'file':<32}{'function':<28}{'old':>12}{'new':>12}{'new/old':>9}")
        for label, path, cases in inputs:
            for case, code in cases.items():
                if args.only and not any(text in f"{label} {case}" for text in args.only):
                    continue
                # Untimed first calls, which also size the repeats to ~20 ms.
                once = max(w.run(code, path, 1) for w in workers.values())
                repeats = max(1, min(1000, int(0.02 / max(once, 1e-6))))
                times: dict[str, list[float]] = {"old": [], "new": []}
                for round_index in range(args.rounds):
                    order = ["old", "new"] if round_index % 2 == 0 else ["new", "old"]
                    for name in order:
                        times[name].append(workers[name].run(code, path, repeats))
                old, new = statistics.median(times["old"]), statistics.median(times["new"])
                print(f"{label:<32}{case:<28}{old * 1e6:>10.0f}us{new * 1e6:>10.0f}us{new / old:>9.3f}", flush=True)
        for worker in workers.values():
            worker.close()


if __name__ == "__main__":
    main()
