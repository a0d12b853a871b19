#!/usr/bin/env bash
# Runs the side-by-side benchmark (not part of the tests) and writes
# bench/results.md and bench/results.png. Arguments go to bench/benchmark.py.
# Then the per-call sweep over file sizes: bench/size_sweep.md and .png.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup bench
python "$VORNAK_ROOT/bench/benchmark.py" "$@"
python "$VORNAK_ROOT/bench/size_sweep.py"
