#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into its own
# environment (.venv-asan, build/asan) and runs the whole test suite under it. Any sanitizer
# report fails the run. Leak detection is off: the interpreter itself keeps memory until exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

if [ ! -x .venv-asan/bin/python ]; then
  .venv/bin/python -m venv .venv-asan
fi
pip=(.venv-asan/bin/python -m pip --disable-pip-version-check -q)
"${pip[@]}" install -r requirements-dev.txt
"${pip[@]}" install --no-build-isolation --force-reinstall --no-deps \
  -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.LIBORVEK_SANITIZE=ON .

asan_runtime="$(g++ -print-file-name=libasan.so)"
ubsan_runtime="$(g++ -print-file-name=libubsan.so)"
log_dir="$(mktemp -d)"
export LD_PRELOAD="$asan_runtime:$ubsan_runtime"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$log_dir/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$log_dir/ubsan"
export PYTHONMALLOC=malloc
status=0
# The same generated cases as CI's normal run, without the health check on slow generation;
# the slow replays and the tests that drive Chromium (marked slow, browser and app) run once,
# in the normal run.
# Output is captured at the Python level only (--capture=sys): a sanitizer that halts the
# process writes its report straight to the terminal, where pytest's file-descriptor capture
# would have swallowed it with the process.
.venv-asan/bin/python -m pytest -q -p no:cacheprovider --capture=sys \
  --hypothesis-profile=sanitize -m 'not slow and not browser and not app' "$@" || status=$?
unset LD_PRELOAD
if compgen -G "$log_dir/*" >/dev/null; then
  echo "sanitize: reports found:" >&2
  cat "$log_dir"/* >&2
  status=1
fi
rm -rf "$log_dir"
exit "$status"
