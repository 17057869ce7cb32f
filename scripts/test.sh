#!/usr/bin/env bash
# Configure, build and run the tests. Extra arguments go to CMake.
# BUILD_DIR chooses the build folder (default build/). Installs the Debian
# packages the build needs when they are missing (scripts/needs.sh;
# PLN_NO_INSTALL=1 only reports them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

# An option's value: the last -D of the arguments, else the build folder's
# cache, else the default.
option() {
  local name=$1 value=$2 next=0 arg
  if [ -f "$build/CMakeCache.txt" ] && grep -q "^$name:" "$build/CMakeCache.txt"; then
    value=$(sed -n "s/^$name:[A-Z]*=//p" "$build/CMakeCache.txt" | tail -n 1)
  fi
  shift 2
  for arg in "$@"; do
    if [ $next -eq 1 ]; then
      arg=-D$arg
      next=0
    fi
    case $arg in
      -D) next=1 ;;
      -D$name=* | -D$name:*=*) value=${arg#*=} ;;
    esac
  done
  case ${value^^} in
    0 | OFF | NO | FALSE | N | IGNORE | NOTFOUND | *-NOTFOUND | "") echo OFF ;;
    *) echo ON ;;
  esac
}

groups=(build images)
[ "$(option PLN_BUILD_TESTS ON "$@")" = OFF ] || groups+=(tests)
[ "$(option PLN_BUILD_BENCH ON "$@")" = OFF ] || groups+=(bench)
. "$root/scripts/needs.sh"
pln_ensure "${groups[@]}"

cmake -S "$root" -B "$build" -G Ninja "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
