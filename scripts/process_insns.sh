#!/usr/bin/env bash
# Instructions of one preview frame's PLN_Process (1280x720 NV12 preview, 1920x1080
# NV12 frame, bench_process's sweep) in the 64-bit Arm build, counted under
# user-mode emulation, as scripts/face_insns.sh counts the detector.
#
# Counted from the executed translation blocks: -d in_asm,exec,nochain logs each
# block's instructions when it is translated and a line each time it runs; the
# lengths are summed over the runs. With PLN_INSNS_STEPS=1 each run is counted a
# second time by single steps (qemu-aarch64 -singlestep makes every block one
# guest instruction, so the log has one "Trace" line per instruction executed);
# the two must agree. That takes about ten times as long (some minutes a run).
# Each "Trace" line names the emulated thread that ran the block ("Trace 0:" the
# calling thread). The front end is the calling thread and the four workers of its
# pool, the first threads made (by PLN_Init); the stitch engine's worker and its
# helpers come later, run on their own time and are counted apart. Frame k's count
# is the front end's count of the run with frames 0..k less that of the run with
# frames 0..k-1 (start-up, the file reads and the earlier frames cancel; every run
# reads the same files and pushes the same gyroscope samples, and ends without the
# uninit). A loop of known length checks the method first.
#
# Frames (see tools/process_frames.cpp): frame 20, moving at full speed in the
# sweep, tracked, its preview placed into the bar and the thumbnail composed; and
# frame 26, the second frame kept, its full-resolution frame handed over to the
# stitch engine. Build folders: BUILD_DIR (x86-64, renders the frames, default
# build/) and ARM_BUILD_DIR (default build-arm/). Takes some minutes; not part of
# the test run. Each frame's count is taken twice (two runs of the longer sweep);
# a difference is reported.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
x86=${BUILD_DIR:-$root/build}
arm=${ARM_BUILD_DIR:-$root/build-arm}
qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
frontThreads=5  # the calling thread and the pool's four workers
frames=(20 26)
tmp=$(mktemp -d /tmp/process_insns.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

cmake -S "$root" -B "$x86" -G Ninja >/dev/null
cmake --build "$x86" --target process_frames >/dev/null
cmake -S "$root" -B "$arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPLN_BUILD_TESTS=OFF -DPLN_BUILD_BENCH=OFF >/dev/null
cmake --build "$arm" --target process_frames >/dev/null

# Instructions of the front end in one emulated run of "$@", by single steps.
count_steps() {
  local fifo=$tmp/steps.log
  rm -f "$fifo"
  mkfifo "$fifo"
  { grep -c "^Trace [0-$((frontThreads - 1))]:" <"$fifo" || true; } >"$tmp/steps.n" &
  local counter=$!
  "${qemu[@]}" -singlestep -d exec,nochain -D "$fifo" "$@" >"$tmp/out.txt"
  wait "$counter"
  cat "$tmp/steps.n"
}

# The same by block lengths: in_asm gives each block's instructions at its first
# address (addresses normalised: no 0x, no leading zeros), exec each run of it:
# "front other missing".
count_blocks() {
  local fifo=$tmp/blocks.log
  rm -f "$fifo"
  mkfifo "$fifo"
  awk -v front=$frontThreads '
    function norm(h) { h = tolower(h); sub(/^0x/, "", h); sub(/^0+/, "", h); return h }
    /^IN:/ { inb = 1; n = 0; next }
    inb && /^0x[0-9a-fA-F]+:/ { a = $1; sub(/:$/, "", a); if (n == 0) pc = norm(a); n++; next }
    inb && /^$/ { if (n > 0) len[pc] = n; inb = 0; next }
    /^Trace/ {
      c = $2; sub(/:$/, "", c)
      s = $0; sub(/^[^[]*\[/, "", s); split(s, fld, "/"); p = norm(fld[2])
      if (!(p in len)) missing++
      if (c + 0 < front) f += len[p]; else o += len[p]
    }
    END { printf "%.0f %.0f %d\n", f, o, missing }' <"$fifo" >"$tmp/blocks.n" &
  local counter=$!
  "${qemu[@]}" -d in_asm,exec,nochain -D "$fifo" "$@" >"$tmp/out.txt"
  wait "$counter"
  cat "$tmp/blocks.n"
}

# The calibration loop: n iterations of two instructions on the calling thread.
cat >"$tmp/loop.c" <<'EOF'
#include <stdlib.h>
int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 0;
    if (n > 0) __asm__ volatile("1: subs %0, %0, #1\n b.ne 1b" : "+r"(n));
    return 0;
}
EOF
aarch64-linux-gnu-gcc -O1 -o "$tmp/loop" "$tmp/loop.c"
steps=${PLN_INSNS_STEPS:-0}
c=$(count_blocks "$tmp/loop" 100000)
d=$(count_blocks "$tmp/loop" 200000)
check=$((${d%% *} - ${c%% *}))
if [ "$steps" = 1 ]; then
  a=$(count_steps "$tmp/loop" 100000)
  b=$(count_steps "$tmp/loop" 200000)
  echo "calibration: 100000 more loop iterations of 2 instructions: blocks $check, steps $((b - a))"
  [ $((b - a)) -eq 200000 ] || check=0
else
  echo "calibration: 100000 more loop iterations of 2 instructions: blocks $check"
fi
if [ "$check" -ne 200000 ]; then
  echo "process_insns: the counts do not match the loop" >&2
  exit 1
fi

last=${frames[-1]}
"$x86/tools/process_frames" render "$tmp" "$root/samples/street.jpg" $((last + 1))
"${qemu[@]}" "$arm/tools/process_frames" run "$tmp" $((last + 1)) -v >"$tmp/frames.txt"

# Front-end blocks of a run of n frames: "front other".
front_blocks() {
  local b
  b=$(count_blocks "$arm/tools/process_frames" run "$tmp" "$1")
  local missing=${b##* }
  [ "$missing" = 0 ] || echo "  ($1 frames: $missing block runs without a length)" >&2
  echo "${b% *}"
}

for k in "${frames[@]}"; do
  echo "frame $k: $(sed -n "$((k + 1))p" "$tmp/frames.txt" | sed 's/^frame [0-9]*: //')"
  before=$(front_blocks $k)
  after=$(front_blocks $((k + 1)))
  again=$(front_blocks $((k + 1)))
  echo "  runs of $k and $((k + 1)) frames: front end ${before% *} and ${after% *} (again ${again% *}); other threads ${before#* } and ${after#* }"
  echo "  frame $k's PLN_Process: $((${after% *} - ${before% *})) instructions (second run: $((${again% *} - ${before% *})))"
  if [ "$steps" = 1 ]; then
    s0=$(count_steps "$arm/tools/process_frames" run "$tmp" $k)
    s1=$(count_steps "$arm/tools/process_frames" run "$tmp" $((k + 1)))
    echo "  by single steps: $((s1 - s0)) instructions"
  fi
done
