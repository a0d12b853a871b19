#!/usr/bin/env bash
# Tests the release artifacts as users get them: builds dist/ (dist.sh), checks
# what it holds and the build configuration, installs the wheel into a new
# virtual environment without build tools and runs the Python tests against it
# there, runs it on an emulated x86-64 without AVX2 and the SHA extensions, and
# builds the sdist with pip in a second new environment. The digests of all
# three must agree with each other and with hashlib.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
"$VORNAK_ROOT/scripts/dist.sh"
vornak_tools >/dev/null
[ "$(uname -m)" != x86_64 ] || ensure_apt_packages qemu-user-static
cd "$VORNAK_ROOT"

work="$VORNAK_ROOT/build/dist-test"
probe="$VORNAK_ROOT/tests/packaging/digest_probe.py"
python312="$(find_python312)"
wheel=(dist/*.whl)
sdist=(dist/*.tar.gz)
rm -rf "$work"
mkdir -p "$work/elsewhere"

echo "== dist/ and the build configuration"
python -m pytest -q -p no:cacheprovider tests/packaging

echo "== the wheel in a new venv"
"$python312" -m venv "$work/wheel-venv"
wheel_python="$work/wheel-venv/bin/python"
"$wheel_python" -m pip install -q --no-index "${wheel[0]}"
# The test dependencies come from the index; the module is installed already.
"$wheel_python" -m pip install -q "${wheel[0]}[test]"
# From a directory where nothing of the checkout is importable, and with no
# build tools on PATH.
(
    cd "$work/elsewhere"
    PATH="${PATH//$VENV\/bin:/}"
    unset PYTHONPATH
    "$wheel_python" - <<'PY'
import importlib.util, sys
found = [m for m in ("cmake", "ninja", "scikit_build_core", "pybind11") if importlib.util.find_spec(m)]
sys.exit(f"build tools in the wheel's venv: {found}" if found else None)
PY
    "$wheel_python" -c 'import sys, vornak_core; assert vornak_core.__file__.startswith(sys.prefix + "/"), vornak_core.__file__'
    "$wheel_python" -m pytest -q -p no:cacheprovider "$VORNAK_ROOT/tests/python"
)
"$wheel_python" "$probe" write "$work/samples"
"$wheel_python" "$probe" probe "$work/samples" >"$work/wheel.json"

emulated=()
if [ "$(uname -m)" = x86_64 ]; then
    echo "== the wheel on an emulated x86-64 without AVX2 and the SHA extensions"
    cpu=Nehalem
    # The emulated processor must refuse AVX2 code, or running under it proves nothing.
    printf 'int main() { __asm__ volatile("vpaddd %%%%ymm0, %%%%ymm0, %%%%ymm0" ::: "xmm0"); }\n' |
        g++ -x c++ - -o "$work/avx2_instruction"
    if (qemu-x86_64-static -cpu "$cpu" "$work/avx2_instruction") 2>/dev/null; then
        echo "qemu's $cpu ran an AVX2 instruction" >&2
        exit 1
    fi
    qemu-x86_64-static -cpu "$cpu" "$wheel_python" "$probe" probe "$work/samples" >"$work/$cpu.json"
    emulated=("$work/$cpu.json")
fi

echo "== the sdist built by pip in a new venv"
"$python312" -m venv "$work/sdist-venv"
# Without .venv on PATH: pip's isolated build gets its own tools.
PATH="${PATH//$VENV\/bin:/}" "$work/sdist-venv/bin/python" -m pip install -q "${sdist[0]}"
"$work/sdist-venv/bin/python" "$probe" probe "$work/samples" >"$work/sdist.json"

python "$probe" check "$work/samples" "$work/wheel.json" "${emulated[@]}" "$work/sdist.json"
ls -l dist
