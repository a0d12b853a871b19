"""split_and_hash_safetensors on uneven shard layouts, against the bound no
schedule can beat: a tensor is one message, so the file takes at least
max(largest tensor / one-message rate, file / (workers x multi-message rate)).

Both rates are measured in the same run on the same warm file: the
one-message rate by hash_file, the multi-message rate per worker by
hash_file_tree on one thread. Every contender runs once per round,
interleaved; the table gives medians as ratios. Layouts (898/898/480 MiB):

- embedding first: a 256 MiB embedding, then six layers of 8/2/2/8/29/29/29 MiB
  tensors and two 4 KiB norms each;
- embedding last: the same with the embedding at the end;
- tiny tensors: 8,000 tensors of 4 KiB and 64 KiB, then two such layers.

One table per processor class, built and held to the class as
bench/benchmark.py does.

    python bench/layout_bench.py [--classes sha,avx512,avx2] [--rounds N]
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import platform
import struct
import sys
from pathlib import Path

import benchmark  # the class builds, their settings and the shared measuring

MiB = 1024 * 1024
KiB = 1024
HERE = Path(__file__).resolve().parent

LAYER = [8 * MiB, 2 * MiB, 2 * MiB, 8 * MiB, 29 * MiB, 29 * MiB, 29 * MiB, 4 * KiB, 4 * KiB]
EMBEDDING = 256 * MiB


def layer_tensors(layers: int) -> list[tuple[str, int]]:
    parts = ["q", "k", "v", "o", "gate", "up", "down", "norm_in", "norm_out"]
    return [(f"model.layers.{i}.{p}.weight", size) for i in range(layers) for p, size in zip(parts, LAYER)]


LAYOUTS = {
    "embedding first": [("model.embed_tokens.weight", EMBEDDING)] + layer_tensors(6),
    "embedding last": layer_tensors(6) + [("lm_head.weight", EMBEDDING)],
    "8,000 tiny tensors + two layers": [(f"model.tiny.{i:04d}", 4 * KiB if i % 2 else 64 * KiB) for i in range(8000)]
    + layer_tensors(2),
}


def write_layout(path: Path, tensors: list[tuple[str, int]]) -> None:
    header, offset = {}, 0
    for name, size in tensors:
        header[name] = {"dtype": "U8", "shape": [size], "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for _, size in tensors:
            f.write(os.urandom(size))


def measure(args: argparse.Namespace) -> list[dict]:
    import vornak_core

    workers = len(os.sched_getaffinity(0))
    rows = []
    for layout, tensors in LAYOUTS.items():
        path = Path(args.data_dir) / (layout.split()[0] + layout.split()[1] + ".safetensors")
        if not path.exists():
            write_layout(path, tensors)
        p = str(path)
        size = path.stat().st_size
        largest = max(s for _, s in tensors)

        def file_digest(p=p):
            with open(p, "rb") as f:
                return hashlib.file_digest(f, "sha256").hexdigest()

        vornak_core.split_and_hash_safetensors(p)  # warm the page cache
        t = benchmark.median_times({
            "split": lambda: vornak_core.split_and_hash_safetensors(p),
            "tree": lambda: vornak_core.hash_file_tree(p),
            "hashlib": file_digest,
            "one message": lambda: vornak_core.hash_file(p),
            "multi, one worker": lambda: vornak_core.hash_file_tree(p, 8 * MiB, 1),
        }, args.rounds)
        one_rate, multi_rate = size / t["one message"], size / t["multi, one worker"]
        bound = max(largest / one_rate, size / (workers * multi_rate))
        rows.append({"layout": layout, "size": size, "largest": largest, "workers": workers,
                     "one_rate": one_rate, "multi_rate": multi_rate, "bound": bound, "split": t["split"],
                     "vs_bound": bound / t["split"], "vs_hashlib": t["hashlib"] / t["split"],
                     "vs_tree": t["tree"] / t["split"]})
    return rows


def run(args: argparse.Namespace) -> str:
    Path(args.data_dir).mkdir(parents=True, exist_ok=True)
    lines = [f"Machine: {benchmark.cpu_model()}, {os.cpu_count()} cores, Python {platform.python_version()}, "
             f"{datetime.date.today().isoformat()}; warm files, median of {args.rounds} interleaved rounds. "
             "Bound = max(largest / one-message rate, file / (workers x multi-message rate)), rates measured in "
             "the same run (hash_file; hash_file_tree on one thread)."]
    for cls, kernel, how, results in benchmark.measured_classes(
            args, __file__, ["--rounds", str(args.rounds), "--data-dir", args.data_dir]):
        lines += ["", f"### {cls.title}", "", f"Multi-message kernel: {kernel}; {how}.", "",
                  "| layout | MiB | largest MiB | one-message MB/s | multi-message MB/s per worker | workers "
                  "| bound s | split s | split / bound | vs hashlib.file_digest | vs hash_file_tree |",
                  "|---|---|---|---|---|---|---|---|---|---|---|"]
        for r in results:
            lines.append(f"| {r['layout']} | {r['size'] / MiB:.0f} | {r['largest'] / MiB:.0f} | "
                         f"{r['one_rate'] / 1e6:.0f} | {r['multi_rate'] / 1e6:.0f} | {r['workers']} | "
                         f"{r['bound']:.3f} | {r['split']:.3f} | {r['vs_bound']:.2f}x | {r['vs_hashlib']:.2f}x | "
                         f"{r['vs_tree']:.2f}x |")
        print("\n".join(lines[-4:]), file=sys.stderr)
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--classes", default="sha,avx512,avx2")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--data-dir", default="/tmp/vornak-bench-layouts")
    parser.add_argument("--build-dir", default=str(HERE.parent / "build"))
    parser.add_argument("--output", default=str(HERE / "layout_results.md"))
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    benchmark.run_or_measure(parser, measure, run)


if __name__ == "__main__":
    main()
