#!/usr/bin/env bash
# Builds the library and the sweep tool (Release) and runs the tool on the sample
# photograph: a hand-held sweep rendered from it goes through the library, and the
# panorama is written to out/panorama.jpg (the progress thumbnail to out/thumbnail.png).
# Extra arguments go to the tool. Exits with the tool's code. Installs the Debian
# packages the build needs when they are missing (scripts/needs.sh;
# PLN_NO_INSTALL=1 only reports them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/needs.sh"
pln_ensure build images
build=${BUILD_DIR:-$root/build-demo}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLN_TEST_HOOKS=OFF \
  -DPLN_BUILD_TESTS=OFF -DPLN_BUILD_BENCH=OFF >/dev/null
if ! cmake --build "$build" --target pln_sweep -- -j4; then
  echo "demo: pln_sweep was not built (it needs libjpeg-dev and libpng-dev)" >&2
  exit 1
fi
mkdir -p "$root/out"
cd "$root"
set +e
"$build/tools/pln_sweep" samples/street.jpg -o out/panorama.jpg --thumbnail out/thumbnail.png \
  --truth out/truth.jpg "$@"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  echo "demo: pln_sweep exited $rc; out/panorama.jpg was not written" >&2
fi
exit $rc
