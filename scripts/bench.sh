#!/usr/bin/env bash
# Runs the side-by-side benchmark (not part of the tests) and writes
# bench/results.md and bench/results.png (arguments go to bench/benchmark.py),
# then the per-call sweep over file sizes (bench/size_sweep.md and .png), the
# tree hash by leaf size (bench/leaf_sweep.md) and the safetensors layout
# benchmark (bench/layout_results.md), and every function on a file not in
# the page cache (bench/cold_results.md; needs root to drop the page cache).
# With --chunks first: the chunker's benchmark instead (bench/chunk_bench.py,
# writes bench/chunk_results.md), the other arguments going to it.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup bench
if [ "${1:-}" = --chunks ]; then
    shift
    exec python "$VORNAK_ROOT/bench/chunk_bench.py" "$@"
fi
python "$VORNAK_ROOT/bench/benchmark.py" "$@"
python "$VORNAK_ROOT/bench/size_sweep.py"
python "$VORNAK_ROOT/bench/leaf_sweep.py"
python "$VORNAK_ROOT/bench/layout_bench.py"
python "$VORNAK_ROOT/bench/cold_bench.py"
