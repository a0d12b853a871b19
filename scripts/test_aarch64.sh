#!/usr/bin/env bash
# Cross-compiles the hashing library for aarch64 (warnings are errors) and runs
# tests on it under qemu.
#   (no argument)    the SHA-256 kernel test, twice: on an emulated processor
#                    with the SHA-2 instructions, where the ARMv8 kernels must
#                    be chosen, and on one without them, where they must be
#                    skipped and the portable kernel chosen;
#   --native-tests   the whole GoogleTest suite, against a GoogleTest built
#                    from the sources Debian's libgtest-dev ships.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
command -v cmake >/dev/null && command -v ninja >/dev/null || vornak_tools
ensure_apt_packages g++-aarch64-linux-gnu qemu-user-static libgtest-dev
cd "$VORNAK_ROOT"

toolchain="$VORNAK_ROOT/cmake/aarch64-linux-gnu.cmake"
build=build/aarch64
# qemu loads the aarch64 C and C++ libraries the cross compiler came with.
export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
configure() {  # extra cmake arguments...
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DVORNAK_BUILD_MODULE=OFF -DVORNAK_KERNELS=all -DCMAKE_CXX_FLAGS=-Werror "$@" >/dev/null
}

if [ "${1:-}" = --native-tests ]; then
    gtest=build/aarch64-gtest
    if [ ! -f "$gtest/install/lib/libgtest.a" ]; then
        cmake -S /usr/src/googletest -B "$gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$VORNAK_ROOT/$gtest/install" \
            -Wno-deprecated >/dev/null
        cmake --build "$gtest" >/dev/null
        cmake --install "$gtest" >/dev/null
    fi
    configure -DVORNAK_BUILD_TESTS=ON -DGTest_DIR="$VORNAK_ROOT/$gtest/install/lib/cmake/GTest"
    cmake --build "$build" --target native_tests
    # The death test runs the test program again in a child, which needs a
    # kernel that executes aarch64 programs itself, and it caps the address
    # space, which would cap the emulator instead.
    VORNAK_FEWER_ROUNDS=1 qemu-aarch64-static -cpu max "$build/native_tests" --gtest_brief=1 \
        --gtest_filter='-ThreadPoolDeathTest.*'
    exit
fi

configure -DVORNAK_BUILD_CROSS_TESTS=ON
cmake --build "$build" --target sha256_kernels_cross_test

echo "-- qemu -cpu max (SHA-2 instructions present)"
qemu-aarch64-static -cpu max "$build/sha256_kernels_cross_test" armv8
# qemu cannot switch SHA-2 off alone; without Advanced SIMD the emulated
# processor lacks it too and HWCAP reports neither.
echo "-- qemu -cpu max,neon=off,vfp=off (no SHA-2 instructions)"
qemu-aarch64-static -cpu max,neon=off,vfp=off "$build/sha256_kernels_cross_test" portable
