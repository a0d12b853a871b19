"""Prints the canonical SHA-256 of each file next to hashlib's, as a check."""

import hashlib
import sys
from pathlib import Path

import vornak_core

SAMPLES = Path(__file__).resolve().parents[1].parent / "shared" / "testdata" / "safetensors"


def main(argv: list[str]) -> int:
    paths = [Path(a) for a in argv] or sorted(SAMPLES.glob("*.safetensors"))
    if not paths:
        print("usage: hash_demo.py FILE...", file=sys.stderr)
        return 2
    mismatches = 0
    for path in paths:
        ours = vornak_core.hash_file(str(path))
        with open(path, "rb") as f:
            theirs = hashlib.file_digest(f, "sha256").hexdigest()
        same = ours == theirs
        mismatches += not same
        print(f"{path}\n  vornak_core.hash_file  {ours}\n  hashlib.sha256         {theirs}  "
              f"{'match' if same else 'MISMATCH'}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
