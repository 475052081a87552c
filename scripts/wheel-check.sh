#!/usr/bin/env bash
# Builds the wheel the way a user would (`pip wheel`, isolated build), checks that it is one
# cp312-abi3 wheel, then installs that same file, unchanged, into fresh Python 3.12 and 3.13
# virtual environments with the test dependencies and runs the test suite against the
# installed module, from a copy of the tests outside the source tree.
#
#   bash scripts/wheel-check.sh            # wheel lands in dist/
#   WHEEL_DIR=/tmp/w bash scripts/wheel-check.sh
#
# The interpreters are found on PATH (python3.12, python3.13) or through pyenv; set
# LIBORVEK_PY312 / LIBORVEK_PY313 to choose others. Needs the Debian packages that
# scripts/setup.sh installs (the wheel links the system OpenBLAS).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
started=$SECONDS

is_version() {  # $1 = interpreter, $2 = version: does it run, and is it that version?
  [ "$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$2" ]
}
find_python() {  # $1 = version, $2 = override
  local version="$1" override="$2" prefix
  if [ -n "$override" ]; then echo "$override"; return; fi
  # A pyenv shim exists on PATH even when it cannot run, hence the check that it runs.
  if command -v "python$version" >/dev/null 2>&1 && is_version "python$version" "$version"; then
    command -v "python$version"; return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    prefix="$(pyenv prefix "$version" 2>/dev/null | head -n 1 || true)"
    if [ -n "$prefix" ] && is_version "$prefix/bin/python3" "$version"; then
      echo "$prefix/bin/python3"; return
    fi
  fi
  echo "wheel-check: no Python $version found (set LIBORVEK_PY${version/./})" >&2
  exit 1
}
py312="$(find_python 3.12 "${LIBORVEK_PY312:-}")"
py313="$(find_python 3.13 "${LIBORVEK_PY313:-}")"

wheel_dir="${WHEEL_DIR:-$repo/dist}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$wheel_dir"
rm -f "$wheel_dir"/liborvek-*.whl

echo "wheel-check: building the wheel with $py312"
"$py312" -m venv "$work/builder"
# A build directory of its own: the check starts from nothing and leaves the development
# build in build/ alone.
"$work/builder/bin/python" -m pip --disable-pip-version-check -q wheel --no-deps \
  -C build-dir="$work/build" -w "$wheel_dir" .
shopt -s nullglob
wheels=("$wheel_dir"/liborvek-*.whl)
if [ "${#wheels[@]}" -ne 1 ] || [[ "${wheels[0]}" != *-cp312-abi3-*.whl ]]; then
  echo "wheel-check: expected one cp312-abi3 wheel, got: ${wheels[*]:-none}" >&2
  exit 1
fi
wheel="${wheels[0]}"
echo "wheel-check: built $(basename "$wheel")"

# The tests and the files they read (the repository's files without the C++ sources and the
# build set-up), and nothing built.
mkdir -p "$work/checkout"
git ls-files | cut -d/ -f1 | sort -u \
  | grep -vxE 'liborvek|bind|CMakeLists.txt|scripts|\.ci|\.gitignore' \
  | while read -r entry; do cp -r "$entry" "$work/checkout/"; done

for python in "$py312" "$py313"; do
  version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  env="$work/venv-$version"
  echo "wheel-check: Python $version: fresh venv, installing the wheel and the test extra"
  "$python" -m venv "$env"
  "$env/bin/python" -m pip --disable-pip-version-check -q install "$wheel[test]"
  module="$(cd "$work" && "$env/bin/python" -c 'import _liborvek; print(_liborvek.__file__)')"
  case "$module" in
    "$env"/*) echo "wheel-check: Python $version imports $module" ;;
    *) echo "wheel-check: Python $version imports $module, not the installed wheel" >&2; exit 1 ;;
  esac
  (cd "$work/checkout" && "$env/bin/python" -m pytest -q -p no:cacheprovider)
done

echo "wheel-check: $(basename "$wheel") passes on Python 3.12 and 3.13 ($((SECONDS - started)) s)"
