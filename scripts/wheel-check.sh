#!/usr/bin/env bash
# Installs the project as users install it and runs the whole test suite against each install:
# the repaired wheel (scripts/build-wheel.sh builds it and the sdist into dist/) into fresh
# Python 3.12 and 3.13 virtual environments, and the sdist, compiled by pip, into a fresh
# Python 3.12 one. Each gets the `test`, `dask` and `app` extras, so the test dependencies are those
# pyproject.toml declares (the cluster tests included), and the tests run from a copy outside the source tree, so that only the installed
# project can be imported.
#
#   bash scripts/wheel-check.sh
#
# The interpreters are found on PATH (python3.12, python3.13) or through pyenv; set
# LIBORVEK_PY312 / LIBORVEK_PY313 to choose others. Needs the Armadillo headers for the two
# builds from source (scripts/setup.sh installs them); the wheel itself needs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/find-python.sh
started=$SECONDS

py312="$(find_python 3.12 "${LIBORVEK_PY312:-}")"
py313="$(find_python 3.13 "${LIBORVEK_PY313:-}")"

bash scripts/build-wheel.sh
# build-wheel.sh leaves exactly one of each.
wheel="$(ls "$PWD"/dist/liborvek-*-cp312-abi3-manylinux_*.whl)"
sdist="$(ls "$PWD"/dist/liborvek-*.tar.gz)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The tests and the files they read (the repository's files without the sources and the build
# set-up), and nothing importable.
mkdir -p "$work/checkout"
git ls-files | cut -d/ -f1 | sort -u \
  | grep -vxE 'liborvek|bind|python|CMakeLists.txt|scripts|\.ci|\.gitignore' \
  | while read -r entry; do cp -r "$entry" "$work/checkout/"; done

check() {  # $1 = interpreter, $2 = what to install (a requirement), $3 = its name in messages
  local python="$1" requirement="$2" what="$3" version env module
  version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  env="$work/venv-$version-$what"
  echo "wheel-check: Python $version, $what: fresh venv, installing it with the test, dask and app extras"
  "$python" -m venv "$env"
  "$env/bin/python" -m pip --disable-pip-version-check -q install "$requirement"
  module="$(cd "$work" && "$env/bin/python" -c 'import _liborvek; print(_liborvek.__file__)')"
  case "$module" in
    "$env"/*) echo "wheel-check: Python $version imports $module" ;;
    *) echo "wheel-check: Python $version imports $module, not the installed $what" >&2; exit 1 ;;
  esac
  # The slow replays and the tests that drive Chromium (marked slow, browser and app) run
  # once, in the normal run; the app's smoke test runs here too.
  (cd "$work/checkout" && "$env/bin/python" -m pytest -q -p no:cacheprovider -m 'not slow and not browser and not app')
}

check "$py312" "liborvek[test,dask,app] @ file://$wheel" wheel
check "$py313" "liborvek[test,dask,app] @ file://$wheel" wheel
echo "wheel-check: building the sdist with pip (compiles the C++ core again, 1-2 min)"
# pip keeps the wheels it builds from an sdist in its cache, keyed by the sdist's URL, and a
# later run with the same path (a CI checkout is always in the same place) would install the
# wheel of an older commit without building anything. With the file's hash in the URL the key
# is the content: a changed sdist is always built, and pip checks the hash as it installs.
check "$py312" "liborvek[test,dask,app] @ file://$sdist#sha256=$(sha256sum "$sdist" | cut -d' ' -f1)" sdist

echo "wheel-check: $(basename "$wheel") passes on Python 3.12 and 3.13," \
  "$(basename "$sdist") on Python 3.12 ($((SECONDS - started)) s)"
