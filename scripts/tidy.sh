#!/usr/bin/env bash
# clang-tidy over src/ with the checks in .clang-tidy; fails on any finding.
# BUILD_DIR holds the compile commands (default build-tidy/); JOBS runs in
# parallel (default: the number of processors). Extra arguments go to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-tidy}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DPLN_BUILD_TESTS=OFF -DPLN_BUILD_BENCH=OFF "$@" >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
find "$root/src" -name '*.cpp' -print0 | sort -z |
  xargs -0 -n 1 -P "${JOBS:-$(nproc)}" clang-tidy -p "$build" --quiet >"$log" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: src/ clean"
