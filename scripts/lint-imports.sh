#!/usr/bin/env bash
# Checks the import contracts of pyproject.toml (the package's layers) against the source tree,
# not an installed copy: grimp reads the modules that `liborvek` resolves to on the path.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=python exec .venv/bin/lint-imports --no-cache "$@"
