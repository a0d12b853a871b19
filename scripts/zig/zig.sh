#!/usr/bin/env bash
# zig's C++ toolchain for CMake (cmake/zig.cmake), one command per name: c++,
# ar and ranlib are links to this script, which runs `zig <name>`. zig comes
# from the ziglang package in the project's .venv (scripts/dist.sh installs
# it). Its caches, with the libc++ it builds once per target, live in the build
# folder, so a rebuild finds them.
set -euo pipefail
root="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.." && pwd)"
zig=("$root"/.venv/lib/python3*/site-packages/ziglang/zig)
if [ ! -x "${zig[0]}" ]; then
    echo "zig not found in $root/.venv: ./scripts/dist.sh installs it (the ziglang package)" >&2
    exit 1
fi
export ZIG_GLOBAL_CACHE_DIR="${ZIG_GLOBAL_CACHE_DIR:-$root/build/zig-cache}"
export ZIG_LOCAL_CACHE_DIR="${ZIG_LOCAL_CACHE_DIR:-$ZIG_GLOBAL_CACHE_DIR}"
tool="$(basename "$0")"
if [ "$tool" = c++ ]; then
    # The kernels' instruction-set flags, as gcc spells them, in zig's clang's
    # spelling: it reads -march's value as a CPU name (the ARMv8 SHA-2
    # instructions are the generic CPU's crypto extension), and it gives
    # AVX-512 its 512-bit registers only when asked.
    args=()
    for arg in "$@"; do
        case "$arg" in
            -march=armv8-a+crypto) args+=(-mcpu=generic+crypto) ;;
            -march=armv8-a) args+=(-mcpu=generic) ;;
            -mavx512f) args+=(-mavx512f -mevex512) ;;
            *) args+=("$arg") ;;
        esac
    done
    set -- "${args[@]}"
fi
exec "${zig[0]}" "$tool" "$@"
