"""chunk_and_hash_file against hash_file_tree on the same warm file in one run,
the cut-point search alone at 1 and 2 threads, and a projection to more cores
from the measured per-core CPU cost of each stage.

Per processor class (as in bench/benchmark.py: the class of this machine and
each lower class it can stand in for, through builds restricted to that
class's kernels and hashlib held to it by OPENSSL_ia32cap):

- wall-clock medians over interleaved rounds of hash_file_tree (defaults),
  chunk_and_hash_file (defaults and 16K/64K/256K) and hashlib.file_digest;
- the CPU each call spends (all threads) and the part spent on the calling
  thread, which does the walk of the size rules and bookkeeping;
- per-core stage costs: copying from the page cache (a read loop), searching
  (bench/scan_throughput.cpp's one-thread CPU rate less its reads), hashing
  (the rest of the call's worker CPU); and from the call's measured CPU, split
  into the calling thread's (serial) and the workers' (parallel), the
  throughput on N cores, 1 / (serial + parallel / N), for N = 2 to 64.

    python bench/chunk_bench.py [--classes sha,sha_avx2,avx512,avx2] [--rounds N] [--size-mib N]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import benchmark
import vornak_core

MiB = 1024 * 1024
HERE = Path(__file__).resolve().parent
SMALL = (16 * 1024, 64 * 1024, 256 * 1024)
PROJECTED_CORES = (2, 4, 8, 16, 64)


def timed(fn) -> tuple[float, float, float]:
    """Wall seconds, CPU seconds of the process, CPU seconds of this thread."""
    w, p, t = time.perf_counter(), time.process_time(), time.thread_time()
    fn()
    return time.perf_counter() - w, time.process_time() - p, time.thread_time() - t


def copy_file(path: str) -> None:
    buffer = bytearray(256 * 1024)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


def measure(args: argparse.Namespace) -> dict:
    path = str(Path(args.data_dir) / f"random_{args.size_mib}m.bin")
    benchmark.warm(Path(path))
    assert vornak_core.chunk_and_hash_file(path, *SMALL) == vornak_core.chunk_and_hash_file(path, *SMALL)
    cases = {
        "tree": lambda: vornak_core.hash_file_tree(path),
        "chunk": lambda: vornak_core.chunk_and_hash_file(path),
        "chunk_small": lambda: vornak_core.chunk_and_hash_file(path, *SMALL),
        "hashlib": lambda: benchmark.hashlib_file(path),
        "copy": lambda: copy_file(path),
    }
    runs: dict[str, list[tuple[float, float, float]]] = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, fn in cases.items():
            runs[name].append(timed(fn))
    return {name: [statistics.median(r[i] for r in rs) for i in range(3)] for name, rs in runs.items()}


def search_rates(build: Path) -> str:
    """The scan benchmark's output, built against this class's library."""
    core = HERE.parent / "src" / "core"
    program = build / "scan_throughput"
    tests = HERE.parent / "tests" / "native"
    subprocess.run(["g++", "-std=c++20", "-O2", f"-I{core}", f"-I{tests}",
                    str(HERE / "scan_throughput.cpp"), str(tests / "cut_points_reference.cpp"),
                    str(build / "libvornak_hashing.a"), "-pthread", "-o", str(program)], check=True)
    return subprocess.run([str(program), "256", "5"], check=True, capture_output=True, text=True).stdout


def parse_scan(output: str) -> dict[str, float]:
    """CPU-time rates (bytes/s) of the kernel in use at 1 thread per setting,
    and of the reads alone."""
    lines = output.splitlines()
    fastest = lines[0].split(":")[1].split(";")[0].strip()
    rates = {}
    for line in lines[1:]:
        cpu = float(line.split("(CPU:")[1].split("GB/s")[0]) * 1e9
        if line.startswith("reads-only"):
            rates["reads-only"] = cpu
        elif line.startswith(fastest + " ") and " 1 thread" in line:
            rates[line.split()[1]] = cpu
    return rates


def report(cls: benchmark.CpuClass, size: int, m: dict, searches: str) -> list[str]:
    per_byte = {name: (wall / size, cpu / size, caller / size) for name, (wall, cpu, caller) in m.items()}
    tree_wall = per_byte["tree"][0]
    gb = lambda seconds_per_byte: 1e-9 / seconds_per_byte if seconds_per_byte > 0 else float("inf")
    lines = [f"### {cls.title}", "",
             "| call | GB/s (wall) | vs tree | vs hashlib | CPU ns/byte | calling thread's share of the CPU |",
             "|---|---|---|---|---|---|"]
    for name, title in [("tree", "hash_file_tree (defaults)"), ("chunk", "chunk_and_hash_file (defaults)"),
                        ("chunk_small", "chunk_and_hash_file (16K/64K/256K)"), ("hashlib", "hashlib.file_digest")]:
        wall, cpu, caller = per_byte[name]
        lines.append(f"| {title} | {gb(wall):.2f} | {tree_wall / wall:.2f}x | {per_byte['hashlib'][0] / wall:.2f}x | "
                     f"{cpu * 1e9:.3f} | {caller / cpu:.1%} |")

    # Per-core stage costs, seconds per byte. The search's own rate comes from
    # the scan benchmark (CPU time, in memory, less its memcpy reads); in the
    # call it reads from the page cache like the hashers.
    copy = per_byte["copy"][2]
    tree_cpu, tree_caller = per_byte["tree"][1], per_byte["tree"][2]
    scan = parse_scan(searches)
    lines += ["", "Search alone (in memory; `scan_throughput`):", "", "```", searches.strip(), "```", ""]
    # The default chunks are copied from the page cache twice, by the search
    # and again by the hashers; 16K/64K/256K chunks (80 KiB on average, at
    # most 2 MiB / 16 on every plan) are hashed in place, from the search's
    # copy, but for the few that cross a segment's end.
    for name, title, setting, copies in [("chunk", "defaults", "512K/2M/8M", 2),
                                         ("chunk_small", "16K/64K/256K", "16K/64K/256K", 1)]:
        cpu, caller = per_byte[name][1], per_byte[name][2]
        search = 1 / scan[setting] - 1 / scan["reads-only"]
        parallel = cpu - caller
        hashing = parallel - copies * copy - search
        lines += [f"Projection, {title}: per core, page-cache copy {gb(copy):.1f} GB/s "
                  f"({'twice' if copies == 2 else 'once'}), search "
                  f"{gb(search):.1f} GB/s, hashing {gb(hashing):.2f} GB/s; on the calling thread "
                  f"{caller * 1e12:.1f} ps/byte (the tree: {tree_caller * 1e12:.1f}). "
                  "Memory bandwidth is not modelled.", "",
                  "| cores | chunk GB/s | tree GB/s | chunk / tree | serial fraction of the chunk call's time |",
                  "|---|---|---|---|---|"]
        for n in PROJECTED_CORES:
            chunk_time = caller + parallel / n
            tree_time = tree_caller + (tree_cpu - tree_caller) / n
            lines.append(f"| {n} | {gb(chunk_time):.2f} | {gb(tree_time):.2f} | {tree_time / chunk_time:.2f}x | "
                         f"{caller / chunk_time:.1%} |")
        lines.append("")
    return lines


def run(args: argparse.Namespace) -> str:
    size = args.size_mib * MiB
    random_file = benchmark.random_data_file(args)
    flags = benchmark.cpu_flags()
    lines = [f"Machine: {benchmark.cpu_model()}, {benchmark.CORES} cores; {args.size_mib} MiB warm random file, "
             f"median of {args.rounds} interleaved rounds.", ""]
    for cls in benchmark.CLASSES:
        if cls.key not in args.classes.split(",") or cls.flag not in flags:
            continue
        build, kernel = benchmark.build_for_class(cls, Path(args.build_dir))
        env = dict(os.environ, PYTHONPATH=f"{build}{os.pathsep}{HERE}")
        if cls.openssl_mask:
            env["OPENSSL_ia32cap"] = cls.openssl_mask
        out = subprocess.run([sys.executable, __file__, "--measure", "--rounds", str(args.rounds), "--size-mib",
                              str(args.size_mib), "--data-dir", args.data_dir], env=env, check=True,
                             capture_output=True, text=True)
        lines += [f"SHA-256 multi-message kernel: {kernel}; VORNAK_KERNELS={cls.kernels or 'all'}."]
        lines += report(cls, size, json.loads(out.stdout), search_rates(build))
        print("\n".join(lines[-30:]), file=sys.stderr)
    if not args.skip_memory:
        bound = benchmark.CORES * 8 + 16
        big = random_file.parent / "sparse_4g.bin"
        with open(big, "wb") as f:
            f.truncate(4096 * MiB)
        try:
            peak = benchmark.peak_memory_mib("chunk_and_hash_file", big)
        finally:
            big.unlink()
        lines += [f"Peak memory of chunk_and_hash_file on a 4 GiB sparse file: {peak:.1f} MiB "
                  f"(bound {benchmark.CORES} x 8 + 16 = {bound} MiB: {'within' if peak <= bound else 'OVER'})."]
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", default="sha,sha_avx2,avx512,avx2")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--data-dir", default="/tmp/vornak-bench")
    parser.add_argument("--build-dir", default=str(HERE.parent / "build"))
    parser.add_argument("--output", default=str(HERE / "chunk_results.md"))
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    benchmark.run_or_measure(parser, measure, run)


if __name__ == "__main__":
    main()
