#!/usr/bin/env bash
# The Debian packages the scripts need, in groups, and the step that installs
# the missing ones. Sourced by scripts/test.sh, scripts/demo.sh and .ci/run:
#   pln_missing GROUP...   prints the missing packages, one a line
#   pln_ensure GROUP...    installs the missing packages through apt-get
# Run directly: scripts/needs.sh GROUP... installs, scripts/needs.sh --list
# GROUP... only prints what is missing.
#
# Groups: build (CMake, Ninja, C and C++ compilers), images (libjpeg, libpng),
# tests (GoogleTest), bench (Google Benchmark), peers (libyuv and OpenCV, the
# optional cross-checks), cross (64-bit Arm compilers, user-mode emulator and
# the GoogleTest sources), ci (pkg-config, clang-tidy), docs (doxygen),
# fuzz (clang).
#
# PLN_NO_INSTALL=1 only checks: it reports what is missing and goes on.
# PLN_NEEDS_ROOT checks the files under that folder instead of / (to see the
# decisions on a machine that lacks them).

# One line per check: group, kind (cmd or file), what is looked for, package.
pln_needs_table() {
  cat <<'EOF'
build   cmd   cmake                                    cmake
build   cmd   ninja                                    ninja-build
build   cmd   g++                                      g++
images  file  /usr/include/jpeglib.h                   libjpeg-dev
images  file  /usr/include/png.h                       libpng-dev
tests   file  /usr/include/gtest/gtest.h               libgtest-dev
bench   file  /usr/include/benchmark/benchmark.h       libbenchmark-dev
peers   file  /usr/include/libyuv.h                    libyuv-dev
peers   file  /usr/include/opencv4/opencv2/core.hpp    libopencv-dev
cross   cmd   aarch64-linux-gnu-g++                    g++-aarch64-linux-gnu
cross   cmd   qemu-aarch64                             qemu-user
cross   file  /usr/src/googletest/CMakeLists.txt       googletest
ci      cmd   pkg-config                               pkg-config
ci      cmd   clang-tidy                               clang-tidy
docs    cmd   doxygen                                  doxygen
fuzz    cmd   clang++                                  clang
EOF
}

pln_missing() {
  local group kind what package want g seen=" "
  while read -r group kind what package; do
    want=0
    for g in "$@"; do
      [ "$g" = "$group" ] && want=1
    done
    [ $want -eq 1 ] || continue
    case $kind in
      cmd) command -v "$what" >/dev/null 2>&1 && continue ;;
      file) [ -e "${PLN_NEEDS_ROOT:-}$what" ] && continue ;;
    esac
    case $seen in *" $package "*) continue ;; esac
    seen="$seen$package "
    echo "$package"
  done < <(pln_needs_table)
}

pln_ensure() {
  local missing=() sudo=()
  mapfile -t missing < <(pln_missing "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "${PLN_NO_INSTALL:-0}" = 1 ]; then
    echo "needs: missing ${missing[*]} (PLN_NO_INSTALL=1: not installed)" >&2
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "needs: missing ${missing[*]}; not root and no sudo, so not installed." >&2
      echo "needs: install them as root with" >&2
      echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
      echo "needs: or set PLN_NO_INSTALL=1 to go on without them" >&2
      return 1
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "needs: missing ${missing[*]}, and there is no apt-get to install them" >&2
    return 1
  fi
  echo "needs: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update || return 1
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ "${1:-}" = --list ]; then
    shift
    pln_missing "$@"
  else
    pln_ensure "$@"
  fi
fi
