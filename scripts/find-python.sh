# Sourced by the build and check scripts: find_python VERSION [OVERRIDE] prints the path of a
# Python interpreter of exactly that minor version (OVERRIDE if given), found on PATH
# (pythonX.Y) or through pyenv, or fails with a message naming the variable to set.
is_version() {  # $1 = interpreter, $2 = version: does it run, and is it that version?
  [ "$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$2" ]
}
find_python() {
  local version="$1" override="${2:-}" prefix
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
  echo "$(basename "$0"): no Python $version found (set LIBORVEK_PY${version/./})" >&2
  return 1
}
