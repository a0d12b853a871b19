# Shared set-up for the project's commands (sourced, not run): the Debian
# packages the build needs, a Python 3.12 virtual environment in .venv, and the
# module built and installed into it.

VORNAK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$VORNAK_ROOT/.venv"
VORNAK_APT_PACKAGES=(g++ nlohmann-json3-dev libgtest-dev)

# Installs the Debian packages given that are not installed yet.
ensure_apt_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        echo "== apt-get install ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Prints the path of a Python 3.12 interpreter.
find_python312() {
    local candidate
    for candidate in "${VORNAK_PYTHON:-}" python3.12 /root/.pyenv/versions/3.12.*/bin/python3.12; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "no Python 3.12 found (set VORNAK_PYTHON)" >&2
    return 1
}

# The Debian packages, and .venv with the build tools (cmake, ninja, pybind11,
# scikit-build-core), which then come first on PATH.
vornak_tools() {
    ensure_apt_packages "${VORNAK_APT_PACKAGES[@]}"
    if [ ! -x "$VENV/bin/python" ]; then
        echo "== creating $VENV"
        "$(find_python312)" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null
    "$VENV/bin/python" -m pip install -q 'scikit-build-core>=0.10' 'pybind11>=3,<4' cmake ninja
    export PATH="$VENV/bin:$PATH"
}

# vornak_tools, then builds the module and installs it into .venv. Arguments
# are pip extras to install too (e.g. test, bench).
vornak_setup() {
    vornak_tools
    local extras=""
    if (($#)); then extras="[$(IFS=,; echo "$*")]"; fi
    echo "== building vornak_core"
    # No build isolation: the persistent build directory then stays valid and
    # rebuilds are incremental.
    "$VENV/bin/python" -m pip install -q --no-build-isolation "$VORNAK_ROOT$extras"
}
