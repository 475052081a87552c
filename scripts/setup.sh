#!/usr/bin/env bash
# Sets up what a job needs, idempotently, and says what it does at each step and how long it took:
#
#   bash scripts/setup.sh            # to run liborvek: the Armadillo headers and the C++
#                                    # compiler, a Python >= 3.12 virtual environment in .venv,
#                                    # the build tools, liborvek and its runtime dependencies
#   bash scripts/setup.sh --test     # and the test tools (requirements-dev.txt, the `test`,
#                                    # `dask` and `app` extras) with Chromium and its driver, in
#                                    # which the tests open the reports and the app's page
#   bash scripts/setup.sh --docs     # and the documentation tools (the `docs` extra)
#   bash scripts/setup.sh --app      # and the app's page and server (the `app` extra)
#
# The flags add to each other and to what .venv already holds: nothing is uninstalled, so
# `--test` after a plain set-up only adds. The Python is found on PATH (python3.12, python3,
# python) or through pyenv; LIBORVEK_PYTHON names another.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
took() { echo "setup: ... done ($((SECONDS - $1)) s)"; }

test_tools=false
docs_tools=false
app=false
for flag in "$@"; do
  case "$flag" in
    --test) test_tools=true ;;
    --docs) docs_tools=true ;;
    --app) app=true ;;
    *) echo "setup: unknown option '$flag' (expected --test, --docs, --app)" >&2; exit 2 ;;
  esac
done

debian_packages=(libarmadillo-dev g++)
$test_tools && debian_packages+=(chromium chromium-driver)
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
  if [ -n "${LIBORVEK_PYTHON:-}" ]; then
    # A Python named on purpose is used or refused, never passed over for another one.
    if python_ok "$LIBORVEK_PYTHON"; then echo "$LIBORVEK_PYTHON"; return; fi
    echo "setup: LIBORVEK_PYTHON=$LIBORVEK_PYTHON is not a Python >= 3.12 that runs" >&2
    exit 1
  fi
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
  echo "setup: no Python >= 3.12 found (tried python3.12, python3, python, pyenv prefix 3.12)." >&2
  echo "setup: install one, or name it with LIBORVEK_PYTHON, for instance" \
    "LIBORVEK_PYTHON=/path/to/python3.12 bash scripts/example.sh" >&2
  exit 1
}

if [ ! -x .venv/bin/python ] || ! python_ok .venv/bin/python; then
  python="$(find_python)"
  echo "setup: creating .venv with $python"
  rm -rf .venv
  "$python" -m venv .venv
fi

pip=(.venv/bin/python -m pip --disable-pip-version-check -q)
# The build runs without isolation, from the tools in .venv, so that a repeated set-up reuses
# build/ and recompiles only what changed.
requirements=requirements-build.txt
what="the build tools"
extras=()
if $test_tools; then
  requirements=requirements-dev.txt
  what="the build and test tools"
  extras+=(test dask app)
fi
$docs_tools && extras+=(docs)
$app && ! $test_tools && extras+=(app)
echo "setup: installing $what into .venv ($requirements)..."
step=$SECONDS
"${pip[@]}" install -r "$requirements"
took "$step"
target="."
if [ "${#extras[@]}" -gt 0 ]; then
  target=".[$(IFS=,; echo "${extras[*]}")]"
fi
echo "setup: building and installing liborvek ($target) into .venv (the first build compiles" \
  "the C++ core, one to two minutes on two cores; later ones only what changed)..."
step=$SECONDS
"${pip[@]}" install --no-build-isolation "$target"
took "$step"
echo "setup: ready ($((SECONDS - started)) s)"
