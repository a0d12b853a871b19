"""Side-by-side benchmark of vornak_core against the tools a user would pick
instead. Every case runs interleaved with its peers round by round on the same
warm files; the table reports medians as speedups (peer time / our time), our
share of the SHA-256 compute limit, and peak memory on a 4 GiB file.

One table per processor class: the class of this machine, and each lower
class it can stand in for. The module is built for every class into its own
directory, restricted to that class's kernels (-DVORNAK_KERNELS=...), and
hashlib is held to the same class by masking the SHA extensions from OpenSSL
(OPENSSL_ia32cap). A small native program built against the same library
reports the multi-message kernel that ran.

    python bench/benchmark.py [--classes sha,sha_avx2,avx512,avx2] [--rounds N] [--size-mib N]
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import datetime
import hashlib
import json
import os
import platform
import select
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path
from typing import NamedTuple

import vornak_core

MiB = 1024 * 1024
HERE = Path(__file__).resolve().parent
CORES = os.cpu_count() or 1
SMALL_CDC = (16 * 1024, 64 * 1024, 256 * 1024)


# ---------------------------------------------------------------- inputs

def write_random_file(path: Path, size: int) -> None:
    with open(path, "wb") as f:
        for _ in range(size // (64 * MiB)):
            f.write(os.urandom(64 * MiB))
        f.write(os.urandom(size % (64 * MiB)))


def random_data_file(args: argparse.Namespace) -> Path:
    """The --size-mib file of random bytes in --data-dir, written if missing."""
    data = Path(args.data_dir)
    data.mkdir(parents=True, exist_ok=True)
    path = data / f"random_{args.size_mib}m.bin"
    if not path.exists() or path.stat().st_size != args.size_mib * MiB:
        print(f"writing {path}", file=sys.stderr)
        write_random_file(path, args.size_mib * MiB)
    return path


def write_safetensors_file(path: Path, size: int, tensors: int = 2000) -> None:
    """~`size` bytes in `tensors` float32 tensors of mixed sizes, written by the
    safetensors package."""
    import numpy as np
    from safetensors.numpy import save_file

    rng = np.random.default_rng(0)
    weights = rng.pareto(1.2, tensors) + 0.05  # many small tensors, a few large ones
    elements = np.maximum((weights / weights.sum() * size / 4).astype(np.int64), 1)
    arrays = {f"layer{i:04d}.weight": rng.standard_normal(int(n), dtype=np.float32) for i, n in enumerate(elements)}
    save_file(arrays, str(path))


def write_sparse_safetensors(path: Path, size: int, tensor_bytes: int = 8 * MiB) -> None:
    """A large safetensors file whose data area is sparse (costs no disk)."""
    count = size // tensor_bytes
    header = {f"t{i}": {"dtype": "U8", "shape": [tensor_bytes], "data_offsets": [i * tensor_bytes, (i + 1) * tensor_bytes]}
              for i in range(count)}
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        f.truncate(8 + len(text) + count * tensor_bytes)


def warm(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(64 * MiB):
            pass


# ---------------------------------------------------------------- peers

def hashlib_file(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def python_tree(path: str, chunk_size: int = 8 * MiB) -> str:
    """The tree hash done with hashlib on a thread pool: same digest."""
    size = os.path.getsize(path)
    if size < 8 * chunk_size:
        return hashlib_file(path)

    def leaf(i: int) -> str:
        with open(path, "rb") as f:
            f.seek(i * chunk_size)
            return hashlib.sha256(f.read(chunk_size)).hexdigest()

    with cf.ThreadPoolExecutor(CORES) as pool:
        leaves = pool.map(leaf, range((size + chunk_size - 1) // chunk_size))
        return hashlib.sha256("".join(leaves).encode()).hexdigest()


def fastcdc_chunks(path: str) -> list[str]:
    """pyfastcdc boundaries, each chunk hashed with hashlib on threads."""
    from pyfastcdc import FastCDC

    cdc = FastCDC(avg_size=SMALL_CDC[1], min_size=SMALL_CDC[0], max_size=SMALL_CDC[2])
    with cf.ThreadPoolExecutor(CORES) as pool:
        return list(pool.map(lambda c: hashlib.sha256(c.data).hexdigest(), cdc.cut_file(path)))


def python_safetensors(path: str) -> list[str]:
    """Header parsed in Python, each tensor hashed with hashlib on threads."""
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
    ranges = [(0, 8 + n)] + sorted(
        (8 + n + v["data_offsets"][0], v["data_offsets"][1] - v["data_offsets"][0])
        for k, v in header.items() if k != "__metadata__")

    def digest(r: tuple[int, int]) -> str:
        with open(path, "rb") as f:
            f.seek(r[0])
            return hashlib.sha256(f.read(r[1])).hexdigest()

    with cf.ThreadPoolExecutor(CORES) as pool:
        return list(pool.map(digest, ranges))


# ---------------------------------------------------------------- measuring

def median_times(contenders: dict[str, callable], rounds: int) -> dict[str, float]:
    """Runs each contender once per round, interleaved, and returns medians."""
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def sha256_limit(rounds: int) -> float:
    """Single-core SHA-256 throughput (bytes/s) of hashlib over memory."""
    buf = os.urandom(256 * MiB)
    t = median_times({"mem": lambda: hashlib.sha256(buf).digest()}, rounds)["mem"]
    return len(buf) / t


def resident_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_memory_mib(function: str, path: Path) -> float:
    """Peak resident-memory growth of one call in a fresh interpreter, sampled
    from outside every millisecond: the call holds the interpreter lock, and the
    kernel's own high-water mark lags behind short-lived worker threads."""
    code = (
        "import sys, vornak_core\n"
        "print('ready', flush=True); sys.stdin.readline()\n"
        f"getattr(vornak_core, {function!r})({str(path)!r})\n"
        "print('done', flush=True); sys.stdin.readline()\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        base = peak = resident_bytes(child.pid)
        child.stdin.write("\n")
        child.stdin.flush()
        while not select.select([child.stdout], [], [], 0.001)[0]:
            peak = max(peak, resident_bytes(child.pid))
        assert child.stdout.readline().strip() == "done"
        child.stdin.write("\n")
        child.stdin.flush()
    finally:
        child.wait()
    return (peak - base) / MiB


def cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


# ---------------------------------------------------------------- classes

class CpuClass(NamedTuple):
    key: str
    title: str
    flag: str  # /proc/cpuinfo flag the class needs
    kernels: str | None  # VORNAK_KERNELS for the restricted build; None: everything
    openssl_mask: str | None  # OPENSSL_ia32cap value that hides what the class lacks
    goals: dict[tuple[str, str], float]


def goals(file_hl, tree_hl, tree_py, cdc_hl, small_hl, small_fast, st_hl, st_py):
    return {
        ("hash_file", "hashlib.file_digest"): file_hl,
        ("hash_file_tree (defaults)", "hashlib.file_digest"): tree_hl,
        ("hash_file_tree (defaults)", "ThreadPoolExecutor + hashlib leaf tree"): tree_py,
        ("chunk_and_hash_file (defaults)", "hashlib.file_digest"): cdc_hl,
        ("chunk_and_hash_file (16K/64K/256K)", "hashlib.file_digest"): small_hl,
        ("chunk_and_hash_file (16K/64K/256K)", "pyfastcdc + hashlib threads"): small_fast,
        ("split_and_hash_safetensors", "hashlib.file_digest"): st_hl,
        ("split_and_hash_safetensors", "Python parse + hashlib threads"): st_py,
    }


HIDE_SHA = ":~0x20000000"  # CPUID leaf 7 EBX bit 29: the SHA extensions
# CPUID leaf 7 EBX bits 16, 17, 21, 26-28, 30, 31: AVX-512 F, DQ, IFMA, PF, ER, CD, BW, VL.
HIDE_AVX512 = ":~0xDC230000"
CLASSES = [
    CpuClass("sha", "SHA extensions", "sha_ni", None, None, goals(1.1, 2.5, 1.4, 1.6, 1.4, 1.5, 2.3, 1.4)),
    # AMD Zen 2 and 3 servers, and recent Intel clients: SHA extensions and AVX2, no AVX-512. The widest
    # hashing kernel here has two lanes (shani_x2), which sends short chunks down the in-place routes.
    CpuClass("sha_avx2", "SHA extensions and AVX2, no AVX-512", "sha_ni", "shani;shani_x2;avx2;avx2_x8;gear_avx2",
             HIDE_AVX512, goals(1.1, 2.5, 1.4, 1.3, 1.2, 1.5, 2.3, 1.4)),
    # Processors with AVX-512 but no SHA extensions lack VBMI too: the gear scan runs its AVX-512 F kernel.
    CpuClass("avx512", "AVX-512, no SHA extensions", "avx512f", "avx2;avx2_x8;avx512_x16;gear_avx2;gear_avx512", HIDE_SHA,
             goals(1.0, 6, 3, 3.5, 3, 3, 5, 2.5)),
    CpuClass("avx2", "AVX2 only", "avx2", "avx2;avx2_x8;gear_avx2", HIDE_SHA, goals(1.0, 3.5, 1.8, 2.5, 2, 2, 3, 1.5)),
]


def cpu_flags() -> set[str]:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def build_for_class(cls: CpuClass, build_root: Path) -> tuple[Path, str]:
    """Builds the module (restricted to the class's kernels) and the kernel
    report program; returns the build directory and the kernel that runs."""
    import pybind11

    build = build_root / f"bench-{cls.key}"
    configure = ["cmake", "-S", str(HERE.parent), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DVORNAK_BUILD_MODULE=ON", "-DVORNAK_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}",
                 f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]
    # A build without the option ignores it and carries every kernel; the
    # report below then shows which one ran.
    configure.append(f"-DVORNAK_KERNELS={cls.kernels or 'all'}")
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
    core = HERE.parent / "src" / "core"
    report = build / "kernel_report"
    subprocess.run(["g++", "-std=c++20", "-O2", f"-I{core}", str(HERE / "kernel_report.cpp"),
                    str(build / "libvornak_hashing.a"), "-pthread", "-o", str(report)], check=True)
    kernel = subprocess.run([str(report)], check=True, capture_output=True, text=True).stdout.strip()
    return build, kernel


# ---------------------------------------------------------------- one class

def measure(args: argparse.Namespace) -> list[dict]:
    """The cases, in this process (its vornak_core and hashlib are the class's)."""
    data = Path(args.data_dir)
    size = args.size_mib * MiB
    rf, sf = str(data / f"random_{args.size_mib}m.bin"), str(data / f"model_{args.size_mib}m.safetensors")
    for f in (rf, sf):
        warm(Path(f))

    assert vornak_core.hash_file(rf) == hashlib_file(rf)
    assert vornak_core.hash_file_tree(rf) == python_tree(rf)
    assert [c["hash"] for c in vornak_core.split_and_hash_safetensors(sf)] == python_safetensors(sf)

    limit = sha256_limit(args.rounds)
    cases = [
        # case, our call, {peer name: call}, bytes, cores our call may use
        ("hash_file", lambda: vornak_core.hash_file(rf), {"hashlib.file_digest": lambda: hashlib_file(rf)}, size, 1),
        ("hash_file_tree (defaults)", lambda: vornak_core.hash_file_tree(rf),
         {"hashlib.file_digest": lambda: hashlib_file(rf),
          "ThreadPoolExecutor + hashlib leaf tree": lambda: python_tree(rf)}, size, CORES),
        ("chunk_and_hash_file (defaults)", lambda: vornak_core.chunk_and_hash_file(rf),
         {"hashlib.file_digest": lambda: hashlib_file(rf)}, size, CORES),
        ("chunk_and_hash_file (16K/64K/256K)", lambda: vornak_core.chunk_and_hash_file(rf, *SMALL_CDC),
         {"hashlib.file_digest": lambda: hashlib_file(rf), "pyfastcdc + hashlib threads": lambda: fastcdc_chunks(rf)},
         size, CORES),
        ("split_and_hash_safetensors", lambda: vornak_core.split_and_hash_safetensors(sf),
         {"hashlib.file_digest": lambda: hashlib_file(sf),
          "Python parse + hashlib threads": lambda: python_safetensors(sf)}, os.path.getsize(sf), CORES),
    ]
    rows = [{"limit": limit}]
    for case, ours, peers, nbytes, cores in cases:
        medians = median_times({"ours": ours, **peers}, args.rounds)
        share = nbytes / medians["ours"] / (limit * cores)
        for peer in peers:
            rows.append({"case": case, "peer": peer, "speedup": medians[peer] / medians["ours"], "share": share,
                         "cores": cores})
            print(f"  {case} vs {peer}: {rows[-1]['speedup']:.2f}x", file=sys.stderr)
    return rows


def memory_table(data: Path) -> list[str]:
    bound = CORES * 8 + 16
    lines = ["", "Peak memory above the interpreter's baseline, 4 GiB sparse files "
             f"(bound: {CORES} workers x 8 MiB + 16 MiB = {bound} MiB):", "",
             "| function | peak MiB | within bound |", "|---|---|---|"]
    big = data / "sparse_4g.bin"
    big_st = data / "sparse_4g.safetensors"
    with open(big, "wb") as f:
        f.truncate(4096 * MiB)
    write_sparse_safetensors(big_st, 4096 * MiB)
    try:
        for function, path in [("hash_file", big), ("hash_file_tree", big), ("chunk_and_hash_file", big),
                               ("split_and_hash_safetensors", big_st)]:
            peak = peak_memory_mib(function, path)
            lines.append(f"| {function} | {peak:.1f} | {'yes' if peak <= bound else 'no'} |")
    finally:
        big.unlink()
        big_st.unlink()
    return lines


# ---------------------------------------------------------------- metadata probe

def metadata_vs_stat(path: str, rounds: int, calls: int = 20000) -> list[str]:
    """Per-call time of the two metadata functions against os.stat on the same
    warm path, interleaved round by round; goal: at most 1.0x os.stat."""
    meta = vornak_core.get_file_metadata(path)
    size, mtime = meta["size"], meta["mtime_ns"]
    loops = {
        "os.stat": lambda: [os.stat(path) for _ in range(calls)],
        "get_file_metadata": lambda: [vornak_core.get_file_metadata(path) for _ in range(calls)],
        "compare_metadata": lambda: [vornak_core.compare_metadata(path, size, mtime) for _ in range(calls)],
    }
    medians = median_times(loops, rounds)
    peer = medians["os.stat"] / calls
    lines = ["", f"Metadata probe, one warm file, median of {rounds} rounds of {calls} calls:", "",
             "| call | time per call | os.stat per call | ratio (ours / os.stat) | goal | met |", "|---|---|---|---|---|---|"]
    for name in ("get_file_metadata", "compare_metadata"):
        ours = medians[name] / calls
        lines.append(f"| {name} | {ours * 1e6:.2f} us | {peer * 1e6:.2f} us | {ours / peer:.2f}x | <= 1.0x | "
                     f"{'yes' if ours <= peer else 'no'} |")
    return lines


# ---------------------------------------------------------------- report

def run(args: argparse.Namespace) -> str:
    data = Path(args.data_dir)
    size = args.size_mib * MiB
    random_file = random_data_file(args)
    st_file = data / f"model_{args.size_mib}m.safetensors"
    if not st_file.exists():
        print(f"writing {st_file}", file=sys.stderr)
        write_safetensors_file(st_file, size)

    flags = cpu_flags()
    wanted = args.classes.split(",")
    lines = [f"Machine: {cpu_model()}, {CORES} cores, Python {platform.python_version()}, "
             f"{datetime.date.today().isoformat()}; {args.size_mib} MiB warm files, "
             f"median of {args.rounds} interleaved rounds. Speedup = peer time / our time."]
    chart = []
    native = next((c for c in CLASSES if c.flag in flags), None)
    for cls in CLASSES:
        if cls.key not in wanted or cls.flag not in flags:
            continue
        stands_in = cls is not native
        build, kernel = build_for_class(cls, Path(args.build_dir))
        print(f"== {cls.title}: kernel {kernel}", file=sys.stderr)
        name, lanes = kernel.split()
        if cls.kernels and name not in cls.kernels.split(";") + ["single"]:
            # A build from before the kernel option carries every kernel.
            lines += ["", f"### {cls.title}", "", f"Not measured: the restricted build still ran {name}, "
                      "a kernel outside this class (this source tree has no VORNAK_KERNELS option)."]
            continue
        env = dict(os.environ, PYTHONPATH=str(build))
        if cls.openssl_mask:
            env["OPENSSL_ia32cap"] = cls.openssl_mask
        out = subprocess.run([sys.executable, __file__, "--measure", "--rounds", str(args.rounds), "--size-mib",
                              str(args.size_mib), "--data-dir", args.data_dir], env=env, check=True,
                             capture_output=True, text=True)
        rows = json.loads(out.stdout)
        limit = rows[0]["limit"]
        how = (f"restricted build (VORNAK_KERNELS={cls.kernels}), hashlib with OPENSSL_ia32cap={cls.openssl_mask}"
               if stands_in else "native build")
        lines += ["", f"### {cls.title}", "",
                  f"Multi-message kernel that ran: {name} ({lanes} lanes); {how}. "
                  f"SHA-256 compute limit (hashlib over memory, 1 core): {limit / MiB:.0f} MiB/s.", "",
                  "| case | peer | speedup | goal | met | our share of the compute limit |",
                  "|---|---|---|---|---|---|"]
        for r in rows[1:]:
            goal = cls.goals.get((r["case"], r["peer"]))
            goal_text, met = (f">= {goal}x", "yes" if r["speedup"] >= goal else "no") if goal else ("-", "-")
            lines.append(f"| {r['case']} | {r['peer']} | {r['speedup']:.2f}x | {goal_text} | {met} | "
                         f"{r['share']:.2f} ({r['cores']} core{'s' * (r['cores'] > 1)}) |")
            if not stands_in:
                chart.append((f"{r['case']}\nvs {r['peer']}", r["speedup"], goal or 1.0))

    lines += metadata_vs_stat(str(random_file), args.rounds)
    print("\n".join(lines[-2:]), file=sys.stderr)

    if not args.skip_memory:
        lines += memory_table(data)
    if args.chart and chart:
        draw_chart(chart, Path(args.chart))
    return "\n".join(lines) + "\n"


def draw_chart(rows: list[tuple[str, float, float]], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 0.6 * len(rows) + 1.5))
    labels = [r[0] for r in rows]
    ax.barh(labels, [r[1] for r in rows], color="#3a7ca5", label="speedup (peer time / ours)")
    ax.scatter([r[2] for r in rows], labels, color="#d1495b", marker="|", s=400, label="goal", zorder=3)
    ax.axvline(1.0, color="grey", lw=0.8, ls="--")
    ax.invert_yaxis()
    ax.set_xlabel("speedup (x)")
    ax.set_title("vornak_core vs peers (higher is better)")
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(out, dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", default="sha,sha_avx2,avx512,avx2",
                        help="processor classes to measure, where this machine has them")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--data-dir", default="/tmp/vornak-bench")
    parser.add_argument("--build-dir", default=str(HERE.parent / "build"))
    parser.add_argument("--output", default=str(HERE / "results.md"))
    parser.add_argument("--chart", default=str(HERE / "results.png"))
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)  # one class, JSON out
    run_or_measure(parser, measure, run)


def sweep_parser(doc: str, budget: float, budget_help: str, output: str) -> argparse.ArgumentParser:
    """The options of a sweep that measures each class for a budget of
    seconds per point: --classes, --budget, --data-dir, --build-dir, --output
    (bench/<output> by default) and the internal --measure."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", default="sha,sha_avx2,avx512,avx2",
                        help="processor classes to measure, where this machine has them")
    parser.add_argument("--budget", type=float, default=budget, help=budget_help)
    parser.add_argument("--data-dir", default="/tmp/vornak-bench")
    parser.add_argument("--build-dir", default=str(HERE.parent / "build"))
    parser.add_argument("--output", default=str(HERE / output))
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)  # one class, JSON out
    return parser


def measured_classes(args: argparse.Namespace, script: str, measure_args: list[str]):
    """Runs `script --measure <measure_args>` under the build of each processor
    class asked for (args.classes) that this machine has, with hashlib held to
    the class. Yields the class, its multi-message kernel ("name lanes"), how
    it was built, and the JSON the script printed."""
    flags = cpu_flags()
    native = next((c for c in CLASSES if c.flag in flags), None)
    for cls in CLASSES:
        if cls.key not in args.classes.split(",") or cls.flag not in flags:
            continue
        build, kernel = build_for_class(cls, Path(args.build_dir))
        print(f"== {cls.title}: kernel {kernel}", file=sys.stderr)
        env = dict(os.environ, PYTHONPATH=str(build))
        if cls.openssl_mask:
            env["OPENSSL_ia32cap"] = cls.openssl_mask
        out = subprocess.run([sys.executable, script, "--measure", *measure_args], env=env, check=True,
                             stdout=subprocess.PIPE, text=True)
        how = ("native build" if cls is native else
               f"restricted build (VORNAK_KERNELS={cls.kernels}), hashlib with OPENSSL_ia32cap={cls.openssl_mask}")
        yield cls, kernel, how, json.loads(out.stdout)


def run_or_measure(parser: argparse.ArgumentParser, measure: callable, run: callable) -> None:
    """With --measure: one class in this process, JSON out. Otherwise the
    report, printed and written to --output."""
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args)))
        return
    report = run(args)
    print(report)
    Path(args.output).write_text(report)


if __name__ == "__main__":
    main()
