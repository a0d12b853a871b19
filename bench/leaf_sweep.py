"""hash_file_tree across leaf sizes, against hashlib.file_digest on the same
warm 256 MiB file: the tree's result depends on its leaf size, so callers pick
one, and short leaves must not cost much more than long ones.

Ratio = hashlib.file_digest time / hash_file_tree time for one call, paired
as in bench/size_sweep.py. One table per processor class, built and held to
the class as bench/benchmark.py does.

    python bench/leaf_sweep.py [--classes sha,avx512,avx2] [--budget SECONDS]
"""

from __future__ import annotations

import argparse
import datetime
import platform
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchmark  # noqa: E402  (bench/benchmark.py: classes, builds)
import size_sweep  # noqa: E402  (paired ratios, size labels)

MiB = benchmark.MiB
FILE_SIZE = 256 * MiB
LEAVES = [64, 256, 1024, 4096, 16 * 1024, 64 * 1024, 256 * 1024, MiB, 8 * MiB]


def input_file(data: Path) -> Path:
    path = data / "leaf_sweep.bin"
    if not path.exists() or path.stat().st_size != FILE_SIZE:
        benchmark.write_random_file(path, FILE_SIZE)
    return path


def measure(args: argparse.Namespace) -> dict[str, float]:
    import vornak_core as v

    path = str(input_file(Path(args.data_dir)))
    benchmark.warm(Path(path))
    ratios = {}
    for leaf in LEAVES:
        ratios[str(leaf)], _ = size_sweep.paired_ratio(lambda: benchmark.hashlib_file(path),
                                                       lambda: v.hash_file_tree(path, leaf), args.budget)  # noqa: B023
        print(f"  {size_sweep.size_label(leaf)}: {ratios[str(leaf)]:.2f}x", file=sys.stderr)
    return ratios


def run(args: argparse.Namespace) -> str:
    data = Path(args.data_dir)
    data.mkdir(parents=True, exist_ok=True)
    input_file(data)
    header = ["| class | " + " | ".join(size_sweep.size_label(leaf) for leaf in LEAVES) + " |",
              "|---" * (len(LEAVES) + 1) + "|"]
    rows, notes = [], []
    for cls, kernel, how, ratios in benchmark.measured_classes(
            args, __file__, ["--budget", str(args.budget), "--data-dir", args.data_dir]):
        rows.append(f"| {cls.title} | " + " | ".join(f"{ratios[str(leaf)]:.2f}x" for leaf in LEAVES) + " |")
        notes.append(f"- {cls.title}: kernel {kernel}; {how}.")
    lines = [f"Machine: {benchmark.cpu_model()}, {benchmark.CORES} cores, Python {platform.python_version()}, "
             f"{datetime.date.today().isoformat()}. hash_file_tree(path, leaf) on a warm {FILE_SIZE // MiB} MiB "
             "file by leaf size; ratio = hashlib.file_digest time / ours per call (median over paired rounds).",
             ""] + header + rows + [""] + notes
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = benchmark.sweep_parser(__doc__, 2.0, "seconds of measuring per leaf size, roughly", "leaf_sweep.md")
    benchmark.run_or_measure(parser, measure, run)


if __name__ == "__main__":
    main()
