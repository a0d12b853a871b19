#!/usr/bin/env bash
# Builds the module if needed and runs the demo on the given files (or on the
# sample safetensors files beside the project).
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup
python "$VORNAK_ROOT/examples/hash_demo.py" "$@"
