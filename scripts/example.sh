#!/usr/bin/env bash
# Sets everything up and runs the example job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/example.py "$@"
