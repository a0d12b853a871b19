#!/usr/bin/env bash
# Runs the side-by-side benchmark (not part of the tests) and writes
# bench/results.md and bench/results.png (arguments go to bench/benchmark.py),
# then the safetensors layout benchmark.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup bench
python "$VORNAK_ROOT/bench/benchmark.py" "$@"
# Uneven safetensors layouts against their bound; writes bench/layout_results.md.
python "$VORNAK_ROOT/bench/layout_bench.py"
