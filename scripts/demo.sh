#!/usr/bin/env bash
# Builds the module if needed and runs the indexing demo: on FOLDER once, or,
# without FOLDER, twice on a fresh sample folder, the second run skipping the
# files that did not change.
#   ./scripts/demo.sh [FOLDER]
set -euo pipefail
source "$(dirname "$0")/setup.sh"
vornak_setup demo
python "$VORNAK_ROOT/examples/index_models.py" "$@"
