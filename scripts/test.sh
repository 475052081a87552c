#!/usr/bin/env bash
# Sets up liborvek with the test tools (scripts/setup.sh --test) and runs the whole test
# suite; arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/lint-imports.sh
exec .venv/bin/python -m pytest "$@"
