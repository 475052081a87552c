#!/usr/bin/env bash
# Sets up everything the project needs, idempotently: the Debian packages (the Armadillo
# headers and the C++ compiler; Chromium and its driver, in which the tests open the HTML
# reports), a Python >= 3.12 virtual environment in .venv with the build and test tools, and
# the project itself, built and installed into that environment. Each step says what it does
# and how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
took() { echo "setup: ... done ($((SECONDS - $1)) s)"; }

debian_packages=(libarmadillo-dev g++ chromium chromium-driver)
missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing Debian packages: ${missing[*]}..."
  step=$SECONDS
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
  took "$step"
else
  echo "setup: Debian packages present: ${debian_packages[*]}"
fi

python_ok() { "$1" -c 'import sys; sys.exit(sys.version_info < (3, 12))' >/dev/null 2>&1; }
find_python() {
  if [ -n "${LIBORVEK_PYTHON:-}" ] && python_ok "$LIBORVEK_PYTHON"; then echo "$LIBORVEK_PYTHON"; return; fi
  for candidate in python3.12 python3 python; do
    if command -v "$candidate" >/dev/null 2>&1 && python_ok "$(command -v "$candidate")"; then
      command -v "$candidate"; return
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    prefix="$(pyenv prefix 3.12 2>/dev/null | head -n 1 || true)"
    if [ -n "$prefix" ] && python_ok "$prefix/bin/python3"; then echo "$prefix/bin/python3"; return; fi
  fi
  echo "setup: no Python >= 3.12 found (tried python3.12, python3, python, pyenv prefix 3.12)" >&2
  exit 1
}

if [ ! -x .venv/bin/python ] || ! python_ok .venv/bin/python; then
  python="$(find_python)"
  echo "setup: creating .venv with $python"
  rm -rf .venv
  "$python" -m venv .venv
fi

pip=(.venv/bin/python -m pip --disable-pip-version-check -q)
echo "setup: installing the build and test tools into .venv (requirements-dev.txt)..."
step=$SECONDS
"${pip[@]}" install -r requirements-dev.txt
took "$step"
# The build reuses build/<wheel tag>, so a repeated set-up only recompiles what changed.
echo "setup: building and installing liborvek into .venv (the first build compiles the C++" \
  "core, one to two minutes on two cores; later ones only what changed)..."
step=$SECONDS
"${pip[@]}" install --no-build-isolation ".[test,dask]"
took "$step"
echo "setup: ready ($((SECONDS - started)) s)"
