#!/usr/bin/env bash
# The native tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and the Python tests against a module built with ASan + UBSan.
# Any finding stops the run (halt_on_error). Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup test
cd "$VORNAK_ROOT"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$VORNAK_ROOT/scripts/tsan.supp

configure() {  # build dir, sanitizers, build the module too (ON/OFF)
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNAK_SANITIZE="$2" \
        -DVORNAK_BUILD_TESTS=ON -DVORNAK_BUILD_MODULE="$3" \
        -DPython_EXECUTABLE="$VENV/bin/python" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" >/dev/null
    cmake --build "$1"
}

echo "== native tests under ASan + UBSan"
configure build/asan address,undefined ON
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j2

echo "== native tests under TSan"
configure build/tsan thread OFF
VORNAK_FEWER_ROUNDS=1 ctest --test-dir build/tsan --output-on-failure -j2

echo "== python tests against the ASan + UBSan module"
# The interpreter is not instrumented: the ASan runtime is preloaded, Python's
# own allocator is bypassed so ASan sees every block, and leak checking is off
# because the interpreter keeps objects alive at exit by design.
PYTHONPATH="$VORNAK_ROOT/build/asan" \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
    PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
    python -m pytest -q -p no:cacheprovider tests/python "$@"
