#!/usr/bin/env bash
# Runs the SHA-256 kernel benchmark (not part of the tests): one build per
# processor class, each kernel's one-core rate next to hashlib's, written to
# bench/kernel_results.md. Arguments go to bench/kernel_bench.py.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_tools
python "$VORNAK_ROOT/bench/kernel_bench.py" "$@"
