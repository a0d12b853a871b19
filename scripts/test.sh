#!/usr/bin/env bash
# Runs every test of the project: the native unit tests (GoogleTest, via CTest)
# and the Python tests of the built module (pytest). Installs what it needs.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup test
cd "$VORNAK_ROOT"

echo "== native tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORNAK_BUILD_MODULE=OFF -DVORNAK_BUILD_TESTS=ON >/dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure -j2

echo "== python tests"
python -m pytest -q tests/python "$@"
