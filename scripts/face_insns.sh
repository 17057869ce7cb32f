#!/usr/bin/env bash
# Instructions of one face detection (both networks, region fitting, box handling)
# on a 1920x1080 frame in the 64-bit Arm build, counted under user-mode emulation,
# and the x86-64 benchmark of the same detection on one thread.
#
# Two counts of each run, which must agree:
#  - steps: qemu-aarch64 -singlestep makes every translation block one guest
#    instruction, and -d exec,nochain logs each block executed, so the log has one
#    "Trace" line per instruction executed; the log goes through a FIFO to a counter.
#  - blocks: without -singlestep, -d in_asm,exec,nochain logs each block's
#    instructions when it is translated and a line each time it runs; the lengths
#    are summed over the runs.
# A detection's count is the run with N detections less the run with N - 1 (the
# start-up, the frame and the facade's set-up cancel): N = 1 gives the first
# detection, N = 2 a following one. A loop of known length checks the method first.
#
# Frames: the detector benchmark's synthetic frame, and a view of the street
# photograph with the astronaut photograph pasted in (PLN_TEST_DATA, skipped when
# absent). Build folders: BUILD_DIR (x86-64, default build/) and ARM_BUILD_DIR
# (default build-arm/). Takes some minutes; not part of the test run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
x86=${BUILD_DIR:-$root/build}
arm=${ARM_BUILD_DIR:-$root/build-arm}
data=${PLN_TEST_DATA:-$root/../shared/data}
qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
tmp=$(mktemp -d /tmp/face_insns.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

cmake -S "$root" -B "$x86" -G Ninja >/dev/null
cmake --build "$x86" --target face_forward bench_face >/dev/null
cmake -S "$root" -B "$arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DPLN_BUILD_TESTS=OFF -DPLN_BUILD_BENCH=OFF >/dev/null
cmake --build "$arm" --target face_forward >/dev/null

# Instructions of one emulated run of "$@", by single steps.
count_steps() {
  local fifo=$tmp/steps.log
  rm -f "$fifo"
  mkfifo "$fifo"
  { grep -c '^Trace' <"$fifo" || true; } >"$tmp/steps.n" &
  local counter=$!
  "${qemu[@]}" -singlestep -d exec,nochain -D "$fifo" "$@" >"$tmp/out.txt"
  wait "$counter"
  cat "$tmp/steps.n"
}

# The same by block lengths: in_asm gives each block's instructions at its first
# address (addresses normalised: no 0x, no leading zeros), exec each run of it.
count_blocks() {
  local fifo=$tmp/blocks.log
  rm -f "$fifo"
  mkfifo "$fifo"
  awk '
    function norm(h) { h = tolower(h); sub(/^0x/, "", h); sub(/^0+/, "", h); return h }
    /^IN:/ { inb = 1; n = 0; next }
    inb && /^0x[0-9a-fA-F]+:/ { a = $1; sub(/:$/, "", a); if (n == 0) pc = norm(a); n++; next }
    inb && /^$/ { if (n > 0) len[pc] = n; inb = 0; next }
    /^Trace/ {
      s = $0; sub(/^[^[]*\[/, "", s); split(s, f, "/"); p = norm(f[2])
      if (!(p in len)) missing++
      total += len[p]
    }
    END { printf "%.0f %d\n", total, missing }' <"$fifo" >"$tmp/blocks.n" &
  local counter=$!
  "${qemu[@]}" -d in_asm,exec,nochain -D "$fifo" "$@" >"$tmp/out.txt"
  wait "$counter"
  cat "$tmp/blocks.n"
}

# The calibration loop: n iterations of two instructions (the counts of the two
# runs differ by the loop alone: the arguments differ in their first digit only).
cat >"$tmp/loop.c" <<'EOF'
#include <stdlib.h>
int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 0;
    if (n > 0) __asm__ volatile("1: subs %0, %0, #1\n b.ne 1b" : "+r"(n));
    return 0;
}
EOF
aarch64-linux-gnu-gcc -O1 -o "$tmp/loop" "$tmp/loop.c"
a=$(count_steps "$tmp/loop" 100000)
b=$(count_steps "$tmp/loop" 200000)
c=$(count_blocks "$tmp/loop" 100000)
d=$(count_blocks "$tmp/loop" 200000)
echo "calibration: 100000 more loop iterations of 2 instructions: steps $((b - a)), blocks $((${d% *} - ${c% *}))"
if [ $((b - a)) -ne 200000 ] || [ $((${d% *} - ${c% *})) -ne 200000 ]; then
  echo "face_insns: the counts do not match the loop" >&2
  exit 1
fi

frames=(synthetic)
if "$x86/tools/face_forward" render "$tmp/frame.nv12" "$root/samples/street.jpg" \
  "$data/faces/astronaut.png" 2>/dev/null; then
  frames+=("$tmp/frame.nv12")
else
  echo "face photograph not found under $data: the synthetic frame only"
fi

for frame in "${frames[@]}"; do
  name=$([ "$frame" = synthetic ] && echo "synthetic frame" || echo "rendered frame")
  steps=()
  blocks=()
  for n in 0 1 2; do
    steps+=("$(count_steps "$arm/tools/face_forward" run "$frame" 1920 1080 $n)")
    found=$(cat "$tmp/out.txt")
    b=$(count_blocks "$arm/tools/face_forward" run "$frame" 1920 1080 $n)
    blocks+=("${b% *}")
    [ "${b#* }" = 0 ] || echo "  ($name, $n detections: ${b#* } block runs without a length)"
  done
  echo "$name: $found"
  echo "  whole runs with 0, 1, 2 detections: steps ${steps[*]}; blocks ${blocks[*]}"
  echo "  first detection: $((steps[1] - steps[0])) instructions (blocks $((blocks[1] - blocks[0])))"
  echo "  next detection:  $((steps[2] - steps[1])) instructions (blocks $((blocks[2] - blocks[1])))"
done

echo "x86-64, one thread:"
"$x86/bench/bench_face" --benchmark_filter='BM_FaceDetectFrame/1920/1080' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  grep -E 'BM_FaceDetectFrame'
