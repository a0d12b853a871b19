"""split_and_hash_safetensors on a header of 20,000 tensors whose
"__metadata__" holds one string of 200 bytes, against the same header with a
string of 300 bytes: a string past the length the JSON error messages quote
whole must not cost a valid header anything.

Two layouts: the 20,000 tensors empty (the whole call), and the same entries
with their offsets renamed, so that the table holds the header alone and the
call is the header's read, check and parse. Calls alternate between the two
strings, which one goes first alternating too; the figure is the median of
the ratios of neighbouring calls, in wall-clock and in process CPU time, so
that a machine busy with other work shifts both files alike.

    python bench/header_parse_bench.py [--calls N]
"""

import argparse
import json
import statistics
import struct
import tempfile
import time
from pathlib import Path

import vornak_core

TENSORS = 20_000


def header(string_length: int, offsets_key: str) -> bytes:
    entries = {"__metadata__": {"format": "pt", "training": "x" * string_length}}
    for i in range(TENSORS):
        entries[f"model.layers.{i // 10}.mlp.proj_{i % 10}.weight"] = {
            "dtype": "F32", "shape": [0, 4096], offsets_key: [0, 0]}
    return json.dumps(entries).encode()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=101, help="pairs of calls (default 101)")
    args = parser.parse_args()
    with open("/proc/cpuinfo") as cpuinfo:
        cpu = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), "unknown")
    print(f"CPU: {cpu}")
    with tempfile.TemporaryDirectory() as folder:
        for layout, key in [("20,000 empty tensors", "data_offsets"), ("header alone", "offsets")]:
            paths = {}
            for length in (200, 300):
                text = header(length, key)
                paths[length] = str(Path(folder) / f"{length}.safetensors")
                Path(paths[length]).write_bytes(struct.pack("<Q", len(text)) + text)
            ratios = {"wall": [], "cpu": []}
            for call in range(args.calls):
                spent = {}
                for length in (200, 300) if call % 2 else (300, 200):
                    wall, cpu = time.perf_counter(), time.process_time()
                    vornak_core.split_and_hash_safetensors(paths[length])
                    spent[length] = (time.perf_counter() - wall, time.process_time() - cpu)
                ratios["wall"].append(spent[300][0] / spent[200][0])
                ratios["cpu"].append(spent[300][1] / spent[200][1])
            print(f"{layout} ({len(text) / 1e6:.2f} MB header), 300- over 200-byte string: "
                  f"wall {statistics.median(ratios['wall']):.3f}, CPU {statistics.median(ratios['cpu']):.3f} "
                  f"(median of {args.calls} pairs)")

if __name__ == "__main__":
    main()
