#!/usr/bin/env bash
# Runs the side-by-side benchmark (not part of the tests) and writes
# bench/results.md and bench/results.png. Arguments go to bench/benchmark.py.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup bench
python "$VORNAK_ROOT/bench/benchmark.py" "$@"
