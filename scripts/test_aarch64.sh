#!/usr/bin/env bash
# Cross-compiles the hashing library for aarch64 (warnings are errors) and runs
# the SHA-256 kernel test under qemu twice: on an emulated processor with the
# SHA-2 instructions, where the ARMv8 kernels must be chosen, and on one
# without them, where they must be skipped and the portable kernel chosen.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
command -v cmake >/dev/null && command -v ninja >/dev/null || vornak_tools
ensure_apt_packages g++-aarch64-linux-gnu qemu-user-static
cd "$VORNAK_ROOT"

build=build/aarch64
# Linked statically, so qemu needs no aarch64 loader or libraries.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$VORNAK_ROOT/cmake/aarch64-linux-gnu.cmake" \
    -DVORNAK_BUILD_MODULE=OFF -DVORNAK_BUILD_CROSS_TESTS=ON -DVORNAK_KERNELS=all \
    -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$build"

echo "-- qemu -cpu max (SHA-2 instructions present)"
qemu-aarch64-static -cpu max "$build/sha256_kernels_cross_test" armv8
# qemu cannot switch SHA-2 off alone; without Advanced SIMD the emulated
# processor lacks it too and HWCAP reports neither.
echo "-- qemu -cpu max,neon=off,vfp=off (no SHA-2 instructions)"
qemu-aarch64-static -cpu max,neon=off,vfp=off "$build/sha256_kernels_cross_test" portable
