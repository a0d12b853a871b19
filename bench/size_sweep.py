"""Per-call cost across file sizes: every function against hashlib.file_digest
on the same warm file, from an empty file to 1 GiB. A model store indexes far
more small files than huge ones, so a fixed cost per call counts as much as the
rate on large files.

Ratio = hashlib.file_digest time / our time for one call: the median over
rounds of hashlib and our function run back to back on the file, in
alternating order, each making enough calls to last a few milliseconds.
split_and_hash_safetensors runs on a safetensors file of two equal tensors of
about that size, and is compared with hashlib.file_digest on that same file.
One table per processor class, built and held to the class as
bench/benchmark.py does (whose machinery this reuses).

    python bench/size_sweep.py [--classes sha,sha_avx2,avx512,avx2] [--budget SECONDS]
"""

from __future__ import annotations

import argparse
import datetime
import platform
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchmark  # noqa: E402  (bench/benchmark.py: classes, builds, peers)

HERE = benchmark.HERE
MiB = benchmark.MiB
SIZES = [0, 4 * 1024, 64 * 1024, MiB, 8 * MiB, 64 * MiB, 1024 * MiB]
FUNCTIONS = ["hash_file", "hash_file_tree", "chunk_and_hash_file (defaults)", "chunk_and_hash_file (16K/64K/256K)",
             "split_and_hash_safetensors"]


def size_label(size: int) -> str:
    for unit, name in ((1 << 30, "GiB"), (MiB, "MiB"), (1024, "KiB")):
        if size >= unit:
            return f"{size // unit} {name}"
    return f"{size} B"


# ---------------------------------------------------------------- inputs

def write_two_tensor_safetensors(path: Path, size: int) -> None:
    """A safetensors file of about `size` bytes: two equal uint8 tensors,
    written by the safetensors package."""
    import numpy as np
    from safetensors.numpy import save_file

    half = max(size - 256, 0) // 2  # the header takes the rest
    rng = np.random.default_rng(size)
    save_file({"a": rng.integers(0, 256, half, dtype=np.uint8), "b": rng.integers(0, 256, half, dtype=np.uint8)},
              str(path))


def inputs(data: Path, size: int) -> tuple[Path, Path]:
    plain, model = data / f"sweep_{size}.bin", data / f"sweep_{size}.safetensors"
    if not plain.exists() or plain.stat().st_size != size:
        benchmark.write_random_file(plain, size)
    if not model.exists():
        write_two_tensor_safetensors(model, size)
    return plain, model


# ---------------------------------------------------------------- measuring (one class, in a child)

def seconds_per_call(fn: callable, calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def paired_ratio(peer: callable, ours: callable, budget: float) -> tuple[float, float]:
    """Rounds of `calls` calls of the peer and of ours back to back, in
    alternating order: the median over rounds of peer time / our time, and
    the peer's median seconds per call. Pairing keeps load that comes and goes
    on a shared machine out of the ratio."""
    slowest = max(seconds_per_call(peer, 1), seconds_per_call(ours, 1), 1e-7)  # also warms up
    calls = max(1, int(0.005 / slowest))
    rounds = int(min(max(budget / (2 * calls * slowest), 5), 101))
    ratios, peer_times = [], []
    for r in range(rounds):
        if r % 2:
            ours_time, peer_time = seconds_per_call(ours, calls), seconds_per_call(peer, calls)
        else:
            peer_time, ours_time = seconds_per_call(peer, calls), seconds_per_call(ours, calls)
        ratios.append(peer_time / ours_time)
        peer_times.append(peer_time)
    return statistics.median(ratios), statistics.median(peer_times)


def measure(args: argparse.Namespace) -> dict[str, dict[str, float]]:
    import vornak_core as v

    ratios: dict[str, dict[str, float]] = {}
    share = args.budget / len(FUNCTIONS)
    for size in SIZES:
        plain, model = (str(p) for p in inputs(Path(args.data_dir), size))
        benchmark.warm(Path(plain))
        benchmark.warm(Path(model))
        assert v.hash_file(plain) == benchmark.hashlib_file(plain)
        ours = {
            "hash_file": (plain, lambda: v.hash_file(plain)),
            "hash_file_tree": (plain, lambda: v.hash_file_tree(plain)),
            "chunk_and_hash_file (defaults)": (plain, lambda: v.chunk_and_hash_file(plain)),
            "chunk_and_hash_file (16K/64K/256K)": (plain, lambda: v.chunk_and_hash_file(plain, *benchmark.SMALL_CDC)),
            "split_and_hash_safetensors": (model, lambda: v.split_and_hash_safetensors(model)),
        }
        row = {}
        for name, (path, call) in ours.items():
            row[name], peer_seconds = paired_ratio(lambda: benchmark.hashlib_file(path), call, share)  # noqa: B023
            if name == "hash_file":
                row["hashlib_us"] = peer_seconds * 1e6
        ratios[str(size)] = row
        print(f"  {size_label(size)}: " + ", ".join(f"{k} {row[k]:.2f}x" for k in FUNCTIONS), file=sys.stderr)
    return ratios


# ---------------------------------------------------------------- report

def table(ratios: dict[str, dict[str, float]]) -> list[str]:
    lines = ["| size | hashlib.file_digest per call | " + " | ".join(FUNCTIONS) + " |", "|---" * (len(FUNCTIONS) + 2) + "|"]
    for size in SIZES:
        row = ratios[str(size)]
        hashlib_us = row["hashlib_us"]
        peer = f"{hashlib_us:.0f} us" if hashlib_us < 10_000 else f"{hashlib_us / 1000:.0f} ms"
        lines.append(f"| {size_label(size)} | {peer} | " + " | ".join(f"{row[f]:.2f}x" for f in FUNCTIONS) + " |")
    return lines


def draw_chart(results: list[tuple[str, dict[str, dict[str, float]]]], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # An empty file has no place on a log axis: it is drawn at 1 byte.
    xs = [max(size, 1) for size in SIZES]
    shown = [ratios[str(s)][f] for _, ratios in results for s in SIZES for f in FUNCTIONS]
    ticks = [t for t in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50) if min(shown) / 2 <= t <= max(shown) * 2]
    fig, axes = plt.subplots(1, len(results), figsize=(5.5 * len(results), 5), sharey=True, squeeze=False)
    for ax, (title, ratios) in zip(axes[0], results):
        for function in FUNCTIONS:
            ax.plot(xs, [ratios[str(s)][function] for s in SIZES], marker="o", label=function)
        ax.axhline(1.0, color="grey", lw=0.8, ls="--")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_yticks(ticks, [f"{t:g}x" for t in ticks])
        ax.minorticks_off()
        ax.set_xticks(xs, [size_label(s) for s in SIZES], rotation=45)
        ax.set_title(title)
        ax.set_xlabel("file size")
        ax.grid(alpha=0.3)
    axes[0][0].set_ylabel("hashlib.file_digest time / ours (per call)")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(FUNCTIONS), fontsize=8)
    fig.suptitle("Per call against hashlib.file_digest (higher is better)")
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(out, dpi=100)


def run(args: argparse.Namespace) -> str:
    data = Path(args.data_dir)
    data.mkdir(parents=True, exist_ok=True)
    for size in SIZES:
        inputs(data, size)
    lines = [f"Machine: {benchmark.cpu_model()}, {benchmark.CORES} cores, Python {platform.python_version()}, "
             f"{datetime.date.today().isoformat()}. Per call, ratio = hashlib.file_digest time / our time on the "
             "same warm file (median over rounds of the two run back to back, in alternating order); "
             "split_and_hash_safetensors on a safetensors file of two equal tensors of about that size."]
    charted = []
    for cls, kernel, how, ratios in benchmark.measured_classes(
            args, __file__, ["--budget", str(args.budget), "--data-dir", args.data_dir]):
        name, lanes = kernel.split()
        lines += ["", f"### {cls.title}", "", f"Multi-message kernel: {name} ({lanes} lanes); {how}.", ""] + table(ratios)
        charted.append((cls.title, ratios))
    if args.chart and charted:
        draw_chart(charted, Path(args.chart))
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = benchmark.sweep_parser(__doc__, 3.0, "seconds of measuring per size, roughly", "size_sweep.md")
    parser.add_argument("--chart", default=str(HERE / "size_sweep.png"))
    benchmark.run_or_measure(parser, measure, run)


if __name__ == "__main__":
    main()
