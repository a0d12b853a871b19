#!/usr/bin/env bash
# Tests the release artifacts as users get them: builds dist/ (dist.sh), checks
# what it holds and the build configuration, installs this machine's wheel
# into a new virtual environment without build tools and runs the Python tests
# against it there, runs it on an emulated x86-64 without AVX2 and the SHA
# extensions, and builds the sdist with pip in a second new environment. The
# digests of all three must agree with each other and with hashlib. For the
# aarch64 wheel, under qemu: the native tests built with the same zig toolchain,
# and the wheel's module loaded by Debian's aarch64 Python 3.11, which it must
# refuse (no aarch64 Python 3.12 is to be had here).
set -euo pipefail
source "$(dirname "$0")/setup.sh"
"$VORNAK_ROOT/scripts/dist.sh"
vornak_tools >/dev/null
ensure_apt_packages qemu-user-static
cd "$VORNAK_ROOT"

work="$VORNAK_ROOT/build/dist-test"
probe="$VORNAK_ROOT/tests/packaging/digest_probe.py"
python312="$(find_python312)"
wheel=(dist/*"_$(uname -m).whl")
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
    # Less the two longest tests, whose code paths the python tests stage has
    # just run: the 4 GiB sparse file and four million leaves.
    "$wheel_python" -m pytest -q -p no:cacheprovider "$VORNAK_ROOT/tests/python" -k \
        "not test_sparse_file_beyond_4_gib_in_every_hasher and not test_memory_does_not_grow_with_the_number_of_leaves"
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

# Debian's aarch64 C library and Python 3.11, unpacked from their packages into
# a folder of their own for qemu (QEMU_LD_PREFIX), so nothing of this
# machine's own system changes but the package architectures apt knows.
aarch64_root="$VORNAK_ROOT/build/arm64-root"
if [ ! -x "$aarch64_root/usr/bin/python3.11" ]; then
    echo "== Debian's aarch64 C library and Python 3.11, unpacked"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        $sudo dpkg --add-architecture arm64
        $sudo apt-get update -qq
    fi
    debs="$VORNAK_ROOT/build/arm64-debs"
    rm -rf "$debs" "$aarch64_root"
    mkdir -p "$debs"
    (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root libc6:arm64 zlib1g:arm64 libexpat1:arm64 \
        python3.11-minimal:arm64 libpython3.11-minimal:arm64 >/dev/null)
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$aarch64_root"; done
fi
export QEMU_LD_PREFIX="$aarch64_root"

echo "== the native tests for aarch64, built with zig as the wheel is, under qemu"
zig_aarch64=(-DCMAKE_TOOLCHAIN_FILE="$VORNAK_ROOT/cmake/zig.cmake" -DVORNAK_ZIG_TARGET=aarch64-linux-gnu.2.17)
gtest=build/zig-aarch64-gtest
if [ ! -f "$gtest/install/lib/libgtest.a" ]; then
    cmake -S /usr/src/googletest -B "$gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release "${zig_aarch64[@]}" \
        -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$VORNAK_ROOT/$gtest/install" -Wno-deprecated >/dev/null
    cmake --build "$gtest" >/dev/null
    cmake --install "$gtest" >/dev/null
fi
native=build/zig-aarch64
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release "${zig_aarch64[@]}" -DVORNAK_BUILD_MODULE=OFF \
    -DVORNAK_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS=-Werror -DGTest_DIR="$VORNAK_ROOT/$gtest/install/lib/cmake/GTest" >/dev/null
cmake --build "$native" --target native_tests
# The death test is left out, as in scripts/test_aarch64.sh: it runs the test
# program again in a child, which needs a kernel that executes aarch64
# programs itself, and it caps the address space, which would cap qemu.
VORNAK_FEWER_ROUNDS=1 qemu-aarch64-static -cpu max "$native/native_tests" --gtest_brief=1 \
    --gtest_filter='-ThreadPoolDeathTest.*'

echo "== the aarch64 wheel's module, loaded by Debian's aarch64 Python 3.11 under qemu"
aarch64_wheel=(dist/*_aarch64.whl)
rm -rf "$work/aarch64"
mkdir -p "$work/aarch64"
python -m zipfile -e "${aarch64_wheel[0]}" "$work/aarch64/wheel"
qemu-aarch64-static -cpu max "$aarch64_root/usr/bin/python3.11" "$VORNAK_ROOT/tests/packaging/version_refusal_probe.py" \
    "$work/aarch64/wheel/vornak_core.cpython-312-aarch64-linux-gnu.so" "$work/aarch64"
ls -l dist
