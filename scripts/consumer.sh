#!/usr/bin/env bash
# Install a release build (no test hooks, no tests, no benchmarks) into a
# temporary prefix, check what went in, then build and run the one-file
# consumer in tests/consumer against it: once through the CMake package and
# once through pkg-config.
#   scripts/consumer.sh            for this machine
#   scripts/consumer.sh aarch64    the 64-bit Arm cross build, run under qemu-aarch64
# BUILD_DIR chooses the library's build folder (default build-install-<arch>/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-native}
case $arch in
  native)
    cc=${CC:-cc}
    cross=()
    emu=()
    ;;
  aarch64)
    cc=aarch64-linux-gnu-gcc
    cross=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
    emu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
    ;;
  *) echo "usage: $0 [native|aarch64]" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-$root/build-install-$arch}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLN_TEST_HOOKS=OFF \
  -DPLN_BUILD_TESTS=OFF -DPLN_BUILD_BENCH=OFF "${cross[@]}"
cmake --build "$build"
cmake --install "$build" --prefix "$prefix"

# Exactly these files, and nothing of the build's own settings in them.
expected="include/vantor_pallanor.h
lib/cmake/vantor_pallanor/vantor_pallanorConfig.cmake
lib/cmake/vantor_pallanor/vantor_pallanorConfigVersion.cmake
lib/cmake/vantor_pallanor/vantor_pallanorTargets-release.cmake
lib/cmake/vantor_pallanor/vantor_pallanorTargets.cmake
lib/liblog.so
lib/libvantor_pallanor.so
lib/libvzbase.so
lib/pkgconfig/vantor_pallanor.pc"
found=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$found" != "$expected" ]; then
  echo "installed files differ from the expected list:" >&2
  diff <(echo "$expected") <(echo "$found") >&2 || true
  exit 1
fi
if grep -rIl -e sanitize -e TEST_HOOKS -e gtest -e benchmark -e "$root" -e "$build" \
     "$prefix/lib/cmake" "$prefix/lib/pkgconfig" "$prefix/include"; then
  echo "installed files above name test, sanitizer or build-tree settings" >&2
  exit 1
fi
cmake -DLIB="$prefix/lib/libvantor_pallanor.so" -P "$root/tests/check_exports.cmake"

# 1. CMake package: the consumer's build tree keeps the library's folder in its RPATH.
if [ ${#cross[@]} -eq 0 ]; then
  find=(-DCMAKE_PREFIX_PATH="$prefix")
else
  # The toolchain file looks for packages under the target root only.
  find=(-Dvantor_pallanor_DIR="$prefix/lib/cmake/vantor_pallanor")
fi
cmake -S "$root/tests/consumer" -B "$work/by-cmake" -G Ninja "${cross[@]}" "${find[@]}"
cmake --build "$work/by-cmake"
"${emu[@]}" "$work/by-cmake/consumer"

# 2. pkg-config: only the prefix's .pc files, the library found through LD_LIBRARY_PATH.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
version=$(pkg-config --modversion vantor_pallanor)
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror -DPLN_PACKAGE_VERSION="\"$version\"" \
  $(pkg-config --cflags vantor_pallanor) "$root/tests/consumer/consumer.c" \
  $(pkg-config --libs vantor_pallanor) -o "$work/consumer-pc"
if [ ${#emu[@]} -eq 0 ]; then
  LD_LIBRARY_PATH=$prefix/lib "$work/consumer-pc"
else
  "${emu[@]}" -E LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-pc"
fi
echo "consumer ($arch): CMake package and pkg-config builds pass"
