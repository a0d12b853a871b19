"""Side-by-side benchmark of vornak_core against the tools a user would pick
instead. Every case runs interleaved with its peers round by round on the same
warm files; the table reports medians as speedups (peer time / our time), our
share of the SHA-256 compute limit, and peak memory on a 4 GiB file.

    python bench/benchmark.py [--rounds N] [--size-mib N] [--data-dir DIR]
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
    data.mkdir(parents=True, exist_ok=True)
    size = args.size_mib * MiB
    random_file = data / f"random_{args.size_mib}m.bin"
    st_file = data / f"model_{args.size_mib}m.safetensors"
    if not random_file.exists() or random_file.stat().st_size != size:
        print(f"writing {random_file}", file=sys.stderr)
        write_random_file(random_file, size)
    if not st_file.exists():
        print(f"writing {st_file}", file=sys.stderr)
        write_safetensors_file(st_file, size)
    for f in (random_file, st_file):
        warm(f)
    rf, sf = str(random_file), str(st_file)

    assert vornak_core.hash_file(rf) == hashlib_file(rf)
    assert vornak_core.hash_file_tree(rf) == python_tree(rf)
    assert [c["hash"] for c in vornak_core.split_and_hash_safetensors(sf)] == python_safetensors(sf)

    limit = sha256_limit(args.rounds)
    cases = [
        # case, our call, {peer name: call}, bytes, cores our call may use, goals
        ("hash_file", lambda: vornak_core.hash_file(rf),
         {"hashlib.file_digest": lambda: hashlib_file(rf)}, size, 1, {"hashlib.file_digest": 1.0}),
        ("hash_file_tree (defaults)", lambda: vornak_core.hash_file_tree(rf),
         {"hashlib.file_digest": lambda: hashlib_file(rf), "Python thread tree": lambda: python_tree(rf)},
         size, CORES, {"hashlib.file_digest": 1.8, "Python thread tree": 1.0}),
        ("chunk_and_hash_file (defaults)", lambda: vornak_core.chunk_and_hash_file(rf),
         {"hashlib.file_digest": lambda: hashlib_file(rf)}, size, CORES, {"hashlib.file_digest": 1.6}),
        ("chunk_and_hash_file (16K/64K/256K)", lambda: vornak_core.chunk_and_hash_file(rf, *SMALL_CDC),
         {"hashlib.file_digest": lambda: hashlib_file(rf), "pyfastcdc + hashlib threads": lambda: fastcdc_chunks(rf)},
         size, CORES, {"hashlib.file_digest": 1.4, "pyfastcdc + hashlib threads": 1.5}),
        ("split_and_hash_safetensors", lambda: vornak_core.split_and_hash_safetensors(sf),
         {"hashlib.file_digest": lambda: hashlib_file(sf), "Python parse + hashlib threads": lambda: python_safetensors(sf)},
         os.path.getsize(sf), CORES, {"hashlib.file_digest": 1.8, "Python parse + hashlib threads": 1.0}),
    ]

    lines = [
        f"Machine: {cpu_model()}, {CORES} cores, Python {platform.python_version()}, "
        f"{datetime.date.today().isoformat()}; {args.size_mib} MiB warm files, median of {args.rounds} interleaved rounds.",
        f"SHA-256 compute limit (hashlib over memory, 1 core): {limit / MiB:.0f} MiB/s.",
        "",
        "| case | peer | speedup (peer time / ours) | goal | met | our share of the compute limit |",
        "|---|---|---|---|---|---|",
    ]
    chart = []
    for case, ours, peers, nbytes, cores, goals in cases:
        medians = median_times({"ours": ours, **peers}, args.rounds)
        share = nbytes / medians["ours"] / (limit * cores)
        for peer in peers:
            speedup = medians[peer] / medians["ours"]
            met = "yes" if speedup >= goals[peer] else "no"
            lines.append(f"| {case} | {peer} | {speedup:.2f}x | >= {goals[peer]}x | {met} | {share:.2f} ({cores} core{'s' * (cores > 1)}) |")
            chart.append((f"{case}\nvs {peer}", speedup, goals[peer]))
        print(lines[-1], file=sys.stderr)

    lines += metadata_vs_stat(str(random_file), args.rounds)
    print("\n".join(lines[-2:]), file=sys.stderr)

    if not args.skip_memory:
        lines += ["", "Peak memory above the interpreter's baseline, 4 GiB sparse files "
                  f"(bound: {CORES} workers x 8 MiB + 16 MiB = {CORES * 8 + 16} MiB):", "",
                  "| function | peak MiB | within bound |", "|---|---|---|"]
        big = data / "sparse_4g.bin"
        big_st = data / "sparse_4g.safetensors"
        with open(big, "wb") as f:
            f.truncate(4096 * MiB)
        write_sparse_safetensors(big_st, 4096 * MiB)
        bound = CORES * 8 + 16
        for function, path in [("hash_file", big), ("hash_file_tree", big), ("chunk_and_hash_file", big),
                               ("split_and_hash_safetensors", big_st)]:
            peak = peak_memory_mib(function, path)
            lines.append(f"| {function} | {peak:.1f} | {'yes' if peak <= bound else 'no'} |")
        big.unlink()
        big_st.unlink()

    if args.chart:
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
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--data-dir", default="/tmp/vornak-bench")
    parser.add_argument("--output", default=str(HERE / "results.md"))
    parser.add_argument("--chart", default=str(HERE / "results.png"))
    parser.add_argument("--skip-memory", action="store_true")
    args = parser.parse_args()
    table = run(args)
    print(table)
    Path(args.output).write_text(table)


if __name__ == "__main__":
    main()
