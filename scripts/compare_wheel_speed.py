"""Speed of the release wheel's module (zig's toolchain, libc++) against the
module g++ builds (`pip install .`, in .venv), side by side in one run: each
build runs in its own worker process (two modules of one name cannot share an
interpreter), and the workers take turns, round by round, on the same warm file,
in alternating order. Prints the medians of the wall-clock time and of the
processor time of all the process's threads (steadier where other work loads
the machine), and their ratios (wheel / g++). Not a test.

    .venv/bin/python scripts/compare_wheel_speed.py WHEEL [--size-mib N] [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

MiB = 1024 * 1024
CASES = {
    "hash_file": "vornak_core.hash_file(path)",
    "hash_file_tree": "vornak_core.hash_file_tree(path)",
}

# Reads a case name per line, runs it once and answers with its wall-clock and
# processor times in seconds.
WORKER = f"""
import sys, time
if sys.argv[2]:
    sys.path.insert(0, sys.argv[2])
import vornak_core
path = sys.argv[1]
cases = {CASES!r}
print(vornak_core.__file__, flush=True)
for line in sys.stdin:
    code = compile(cases[line.strip()], "case", "eval")
    start, start_cpu = time.perf_counter(), time.process_time()
    eval(code)
    print(time.perf_counter() - start, time.process_time() - start_cpu, flush=True)
"""


class Worker:
    def __init__(self, name: str, path: Path, module_folder: str) -> None:
        self.name = name
        self.process = subprocess.Popen(
            [sys.executable, "-c", WORKER, str(path), module_folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )  # fmt: skip
        self.module = self.process.stdout.readline().strip()

    def run(self, case: str) -> tuple[float, float]:
        self.process.stdin.write(case + "\n")
        self.process.stdin.flush()
        wall, cpu = self.process.stdout.readline().split()
        return float(wall), float(cpu)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=Path(__file__).resolve().parents[1] / "build") as folder:
        unpacked = Path(folder) / "wheel"
        zipfile.ZipFile(args.wheel).extractall(unpacked)
        data = Path(folder) / "data.bin"
        with open(data, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MiB))
        data.read_bytes()  # warm in the page cache
        # "" keeps the worker's own sys.path: the module installed in .venv.
        workers = [Worker("g++", data, ""), Worker("zig wheel", data, str(unpacked))]
        assert workers[0].module != workers[1].module, [w.module for w in workers]
        times: dict[tuple[str, str], list[tuple[float, float]]] = {}
        for case in CASES:
            for worker in workers:
                worker.run(case)  # untimed first pass: kernel choice, thread start
            for round_index in range(args.rounds):
                order = workers if round_index % 2 == 0 else workers[::-1]
                for worker in order:
                    times.setdefault((case, worker.name), []).append(worker.run(case))
        for worker in workers:
            worker.close()

    print(f"{cpu_model()}, {os.cpu_count()} cores; {args.size_mib} MiB warm file, "
          f"median of {args.rounds} interleaved rounds")  # fmt: skip
    for worker in workers:
        print(f"  {worker.name}: {worker.module}")
    print(f"{'case':<16}{'time':<10}{'g++ s':>10}{'zig wheel s':>13}{'wheel/g++':>11}")
    for case in CASES:
        for index, kind in enumerate(("wall", "processor")):
            gcc = statistics.median(t[index] for t in times[(case, "g++")])
            zig = statistics.median(t[index] for t in times[(case, "zig wheel")])
            print(f"{case:<16}{kind:<10}{gcc:>10.3f}{zig:>13.3f}{zig / gcc:>11.3f}")


if __name__ == "__main__":
    main()
