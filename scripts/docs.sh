#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html (open docs/_build/html/index.html):
# sets up liborvek with the documentation tools (scripts/setup.sh --docs: the `docs` extra),
# then runs Sphinx from scratch with every warning an error, so that a broken reference, a
# doc string that does not parse or a gallery example that fails stops the build. The gallery's
# examples run during the build. Arguments go to sphinx-build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --docs
started=$SECONDS
# The gallery and the reference pages are generated from the examples and the doc strings:
# made afresh, none of them can be left over from an earlier state of the code.
rm -rf docs/_build docs/auto_gallery docs/api/generated
echo "docs: building the site (Sphinx, warnings as errors; the gallery's examples run)..."
.venv/bin/python -m sphinx -W --keep-going -q -b html "$@" docs docs/_build/html
echo "docs: docs/_build/html/index.html ($((SECONDS - started)) s)"
