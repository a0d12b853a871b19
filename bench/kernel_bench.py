"""One-core rates of the SHA-256 kernels next to hashlib's, for each class of
x86-64 processor that this machine can stand in for. Each class is a build of
the kernel benchmark restricted to the kernels such a processor would run
(VORNAK_KERNELS), compared with hashlib held to the same class (OpenSSL's
OPENSSL_ia32cap hides the SHA extensions from it). Both sides hash the same
size of in-memory buffer; a rate is the best of many passes that ran
undisturbed on their core, and rounds alternate between the two sides.

    python bench/kernel_bench.py [--kib N] [--repeats N] [--rounds N]

Writes bench/kernel_results.md.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
HIDE_SHA = ":~0x20000000"  # OpenSSL: clear the SHA-extensions bit


# name, VORNAK_KERNELS, whether hashlib runs with the SHA extensions hidden
CLASSES = [
    ("SHA extensions + AVX-512 (this CPU as it is)", "all", False),
    ("AVX-512, no SHA extensions", "avx2;avx2_x8;avx512_x16", True),
    ("AVX2 only", "avx2;avx2_x8", True),
]

# (kernel, peer, goal): kernel rate / peer rate >= goal, peer "hashlib" or a kernel
GOALS = {
    "AVX-512, no SHA extensions": [("avx512_x16", "hashlib", 4.5), ("avx2_x8", "hashlib", 2.2), ("avx2", "hashlib", 1.0)],
    "AVX2 only": [("avx2_x8", "hashlib", 2.2), ("avx2", "hashlib", 1.0)],
    "SHA extensions + AVX-512 (this CPU as it is)": [("shani_x2", "shani", 1.4)],
}


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def hashlib_rate(kib: int, repeats: int) -> float:
    """Best undisturbed rate of hashlib.sha256 over one buffer, MB/s."""
    buffer = os.urandom(kib * 1024)
    best, accepted, attempts = 0.0, 0, 0
    while accepted < repeats:
        attempts += 1
        if attempts > 100 * repeats:
            raise SystemExit("too few undisturbed passes; the machine is too busy")
        cpu, wall = time.thread_time(), time.perf_counter()
        hashlib.sha256(buffer)
        cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
        if 0.97 * wall <= cpu <= 1.03 * wall:
            best = max(best, len(buffer) / wall / 1e6)
            accepted += 1
    return best


def build(kernels: str) -> Path:
    slug = "all" if kernels == "all" else kernels.replace(";", "-")
    build_dir = ROOT / "build" / f"bench-kernels-{slug}"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVORNAK_BUILD_MODULE=OFF", "-DVORNAK_BUILD_TESTS=OFF", "-DVORNAK_BUILD_BENCH=ON",
                    f"-DVORNAK_KERNELS={kernels}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "sha256_kernel_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "sha256_kernel_bench"


def run_kernels(exe: Path, kib: int, repeats: int) -> list[dict]:
    out = subprocess.run([str(exe), str(kib), str(repeats)], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def run_hashlib(hide_sha: bool, kib: int, repeats: int) -> float:
    env = dict(os.environ)
    env.pop("OPENSSL_ia32cap", None)
    if hide_sha:
        env["OPENSSL_ia32cap"] = HIDE_SHA
    out = subprocess.run([sys.executable, __file__, "--hashlib-rate", str(kib), str(repeats)], check=True,
                         capture_output=True, text=True, env=env).stdout
    return float(out)


def measure(kib: int, repeats: int, rounds: int) -> dict:
    exes = {name: build(kernels) for name, kernels, _ in CLASSES}
    results: dict = {name: {"kernels": {}, "hashlib": 0.0} for name, _, _ in CLASSES}
    for _ in range(rounds):
        for name, _, hide_sha in CLASSES:
            result = results[name]
            result["hashlib"] = max(result["hashlib"], run_hashlib(hide_sha, kib, repeats))
            for k in run_kernels(exes[name], kib, repeats):
                key = (k["kernel"], k["lanes"])
                best = result["kernels"].get(key)
                if best is None or k["mb_per_s"] > best["mb_per_s"]:
                    result["kernels"][key] = k
    return results


def table(name: str, result: dict) -> list[str]:
    peer = result["hashlib"]
    lines = [f"**{name}** (hashlib{' with SHA hidden' if name != CLASSES[0][0] else ''}: {peer:.0f} MB/s)", "",
             "| kernel | messages per call | MB/s (one core) | vs hashlib | chosen |", "|---|---|---|---|---|"]
    for (kernel, lanes), k in result["kernels"].items():
        kind = "1" if lanes == 0 else str(lanes)
        chosen = "engine" if k["chosen"] and lanes == 0 else ("multi" if k["chosen"] else "")
        lines.append(f"| {kernel} | {kind} | {k['mb_per_s']:.0f} | {k['mb_per_s'] / peer:.2f}x | {chosen} |")
    rates = {kernel: k["mb_per_s"] for (kernel, _), k in result["kernels"].items()}
    rates["hashlib"] = peer
    goals = [(kernel, other, goal) for kernel, other, goal in GOALS.get(name, []) if kernel in rates and other in rates]
    if goals:
        lines += ["", "| goal | measured | met |", "|---|---|---|"]
        for kernel, other, goal in goals:
            ratio = rates[kernel] / rates[other]
            lines.append(f"| {kernel} >= {goal}x {other} | {ratio:.2f}x | {'yes' if ratio >= goal else 'no'} |")
    return lines + [""]


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--hashlib-rate":
        print(hashlib_rate(int(sys.argv[2]), int(sys.argv[3])))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kib", type=int, default=1024, help="buffer size (KiB)")
    parser.add_argument("--repeats", type=int, default=20, help="passes per measurement")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds")
    args = parser.parse_args()

    results = measure(args.kib, args.repeats, args.rounds)
    header = [
        f"Machine: {cpu_model()}, {os.cpu_count()} cores, Python {platform.python_version()}, "
        f"{datetime.date.today()}; {args.kib} KiB in-memory buffer, best undisturbed pass of "
        f"{args.repeats} x {args.rounds} rounds. Multi-message kernels: the buffer split into one slice per "
        "message, rate over all bytes. \"chosen\": the engine's single-message kernel and the multi-message "
        "kernel picked at first use in that build.",
        "",
    ]
    body = [line for name, _, _ in CLASSES for line in table(name, results[name])]
    text = "\n".join(header + body)
    (HERE / "kernel_results.md").write_text(text + "\n")
    print(text)


if __name__ == "__main__":
    main()
