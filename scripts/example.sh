#!/usr/bin/env bash
# Sets up what the example needs (scripts/setup.sh: liborvek and its runtime dependencies, no
# test tools) and runs the example job: the shipped team discussion through the
# liborvek command line, one network per speaker of each group, into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/liborvek examples/data/team_discussion.csv --units group,speaker \
  --conversations group --time time --length 30 --out out "$@"
