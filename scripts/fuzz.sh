#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang under ASan + UBSan
# and runs each for SECONDS (default 60), starting from its seed corpus in
# fuzz/corpus/<target>. Any crash, leak, hang or sanitizer finding fails the run.
#   scripts/fuzz.sh [SECONDS] [extra libFuzzer flags, e.g. -runs=10000000]
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_tools
ensure_apt_packages clang libclang-rt-14-dev
cd "$VORNAK_ROOT"
seconds=${1:-60}
shift || true

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNAK_BUILD_FUZZERS=ON -DVORNAK_BUILD_MODULE=OFF -DVORNAK_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in build/fuzz/*_fuzz; do
    name=$(basename "$target")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    echo "== fuzzing $name for ${seconds}s"
    log="build/fuzz/$name.log"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$@" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
        tail -60 "$log"
        echo "fuzz target $name failed (log: $log)" >&2
        exit 1
    fi
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units)' "$log" || true
done
