#!/usr/bin/env bash
# shellcheck disable=SC2016  # the stand-ins' bodies expand when they run
# The decisions of scripts/needs.sh and of scripts/test.sh on a machine that
# lacks the packages: the files are looked for under a missing folder, the
# commands on a PATH of stand-ins, apt-get, sudo and id included, each logging
# how it was called. Usage: needs_test.sh SOURCE_ROOT
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

# A PATH with the few real tools the scripts use and stand-ins for the rest.
bin=$work/bin
mkdir -p "$bin"
for tool in cat dirname env grep nproc sed tail; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
stub() {
  printf '#!%s\n%s\n' "$BASH" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stub apt-get 'echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$LOG"'
stub id 'echo "${FAKE_UID:-0}"'
sudo_stub='echo "sudo $*" >>"$LOG"; exec "$@"'

# Runs a script with the stand-ins; its stderr in $work/err, the calls in $LOG.
run() {
  : >"$work/log"
  env -i PATH="$bin" LOG="$work/log" PLN_NEEDS_ROOT="$work/none" "$@" 2>"$work/err"
}

# The missing packages of each group, on a machine with none of them.
while read -r group expected; do
  got=$(run "$BASH" "$root/scripts/needs.sh" --list "$group" | tr '\n' ' ')
  [ "$got" = "$expected " ] || fail "--list $group: got '$got', expected '$expected'"
done <<'CASES'
build cmake ninja-build g++
images libjpeg-dev libpng-dev
tests libgtest-dev
bench libbenchmark-dev
peers libyuv-dev libopencv-dev
cross g++-aarch64-linux-gnu qemu-user googletest
ci pkg-config clang-tidy
fuzz clang
CASES

# Files and commands present: nothing listed, nothing installed.
mkdir -p "$work/all/usr/include/gtest" "$work/all/usr/include/benchmark"
touch "$work/all/usr/include/jpeglib.h" "$work/all/usr/include/png.h" \
  "$work/all/usr/include/gtest/gtest.h" "$work/all/usr/include/benchmark/benchmark.h"
for tool in cmake g++ ninja; do stub "$tool" 'exit 0'; done
out=$(run PLN_NEEDS_ROOT="$work/all" "$BASH" "$root/scripts/needs.sh" --list build images tests bench)
[ -z "$out" ] || fail "all present: listed '$out'"
run PLN_NEEDS_ROOT="$work/all" "$BASH" "$root/scripts/needs.sh" build images tests bench ||
  fail "all present: install step failed"
[ ! -s "$work/log" ] || fail "all present: called $(cat "$work/log")"
rm "$bin/cmake" "$bin/g++" "$bin/ninja"

# As root: one update, then one install of what is missing, non-interactive.
run "$BASH" "$root/scripts/needs.sh" build images || fail "root: install step failed"
expected="apt-get update DEBIAN_FRONTEND=
apt-get install -y cmake ninja-build g++ libjpeg-dev libpng-dev DEBIAN_FRONTEND=noninteractive"
[ "$(cat "$work/log")" = "$expected" ] || fail "root: called '$(cat "$work/log")'"

# Not root, with sudo: the same calls through sudo.
stub sudo "$sudo_stub"
run FAKE_UID=1000 "$BASH" "$root/scripts/needs.sh" images || fail "sudo: install step failed"
grep -q '^sudo apt-get update$' "$work/log" || fail "sudo: no update through sudo"
grep -q '^sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y libjpeg-dev libpng-dev$' \
  "$work/log" || fail "sudo: no install through sudo: '$(cat "$work/log")'"
rm "$bin/sudo"

# Not root, no sudo: nothing called, a non-zero exit naming the packages.
if run FAKE_UID=1000 "$BASH" "$root/scripts/needs.sh" images; then
  fail "no sudo: exited 0"
fi
[ ! -s "$work/log" ] || fail "no sudo: called $(cat "$work/log")"
grep -q 'apt-get install -y libjpeg-dev libpng-dev' "$work/err" || fail "no sudo: no hint how to install"

# PLN_NO_INSTALL=1: reported, nothing called, goes on.
run PLN_NO_INSTALL=1 "$BASH" "$root/scripts/needs.sh" images || fail "opt-out: exited non-zero"
[ ! -s "$work/log" ] || fail "opt-out: called $(cat "$work/log")"
grep -q 'missing libjpeg-dev libpng-dev' "$work/err" || fail "opt-out: not reported"

# scripts/test.sh: GoogleTest and Google Benchmark only when the build makes
# the tests and the benchmarks (arguments first, then the build folder's cache).
# CMake and CTest are stand-ins here, so cmake is not missing.
stub cmake 'exit 0'
stub ctest 'exit 0'
mkdir -p "$work/off"
echo "PLN_BUILD_BENCH:BOOL=OFF" >"$work/off/CMakeCache.txt"
while IFS='|' read -r dir args expected; do
  build=$work/fresh
  [ "$dir" = off ] && build=$work/off
  # shellcheck disable=SC2086
  run PLN_NO_INSTALL=1 BUILD_DIR="$build" "$BASH" "$root/scripts/test.sh" $args ||
    fail "test.sh $args: exited non-zero"
  got=$(sed -n 's/^needs: missing \(.*\) (PLN_NO_INSTALL=1.*/\1/p' "$work/err")
  [ "$got" = "$expected" ] || fail "test.sh [$dir] $args: missing '$got', expected '$expected'"
done <<'CASES'
fresh||ninja-build g++ libjpeg-dev libpng-dev libgtest-dev libbenchmark-dev
fresh|-DPLN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug|ninja-build g++ libjpeg-dev libpng-dev libgtest-dev
fresh|-D PLN_BUILD_BENCH:BOOL=0|ninja-build g++ libjpeg-dev libpng-dev libgtest-dev
fresh|-DPLN_BUILD_BENCH=OFF -DPLN_BUILD_BENCH=ON|ninja-build g++ libjpeg-dev libpng-dev libgtest-dev libbenchmark-dev
fresh|-DPLN_BUILD_TESTS=off -DPLN_BUILD_BENCH=no|ninja-build g++ libjpeg-dev libpng-dev
off||ninja-build g++ libjpeg-dev libpng-dev libgtest-dev
off|-DPLN_BUILD_BENCH=ON|ninja-build g++ libjpeg-dev libpng-dev libgtest-dev libbenchmark-dev
CASES

[ $fails -eq 0 ] || exit 1
echo "needs: all decisions as expected"
