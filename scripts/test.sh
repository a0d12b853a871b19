#!/usr/bin/env bash
# Runs every test of the project and installs what it needs: the native unit
# tests (GoogleTest via CTest), the Python tests of the built module (pytest),
# the SHA-256 kernels cross-compiled for aarch64 and run under qemu, the release
# artifacts (wheel and sdist, installed as users install them, and the native
# tests built as the aarch64 wheel is, under qemu), the native and Python tests
# again under sanitizers, and a bounded fuzzing run. Each stage prints its time.
# VORNAK_QUICK=1 stops after the first three stages (for quick iteration).
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup test
cd "$VORNAK_ROOT"

stages_passed=0
stage() {  # name, command...
    local name=$1 started=$SECONDS
    shift
    echo "== $name"
    "$@"
    stages_passed=$((stages_passed + 1))
    echo "== $name: passed in $((SECONDS - started)) s"
}

native_tests() {
    cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVORNAK_BUILD_MODULE=OFF -DVORNAK_BUILD_TESTS=ON >/dev/null
    cmake --build build/native
    ctest --test-dir build/native --output-on-failure -j2
}

stage "native tests" native_tests
stage "python tests" python -m pytest -q tests/python
stage "aarch64 kernels under qemu" "$VORNAK_ROOT/scripts/test_aarch64.sh"
if [ "${VORNAK_QUICK:-0}" != 1 ]; then
    stage "wheel and sdist" "$VORNAK_ROOT/scripts/test_dist.sh"
    stage "sanitizers" "$VORNAK_ROOT/scripts/sanitize.sh"
    if [ -x "$VORNAK_ROOT/scripts/fuzz.sh" ]; then
        stage "fuzzing" "$VORNAK_ROOT/scripts/fuzz.sh" 30
    fi
fi
# A plain closing line: every stage above stops the script on failure.
echo "stages: $stages_passed passed, 0 failed"
