#!/usr/bin/env bash
# The full-size check: the so400m-shaped model run end to end on the
# simulated card.
#
#   platform/sim/bench/full_size_run.sh DIR
#
# DIR holds a full-size model with its reference ("config.json",
# "model.safetensors", "reference-b1.safetensors"); it is made with
# tools/siglip_fixture.py DIR --shape so400m when DIR holds no checkpoint, and
# a checkpoint without its reference is never overwritten. Builds ulmar-sim
# and the stand-in kit in the release tree build/, runs every layer with the
# post LayerNorm and the MAP head on the executing card (the program's build,
# loading the weights, the graph, the check against the reference), and
# prints the wall time, the processor time, the peak resident memory, the
# verification lines, the core count and the load before and after.
#
# The product's own check (the pooled output's cosine against the float
# reference) passes outputs that are measurably wrong, so the pooled rows the
# card wrote to the host (VRK_SIM_HOST_WRITES) are also compared with
# "reference-b1-f143.safetensors": the same forward pass with the layers'
# weights rounded to 8 bits in the blocks this build chose
# (tools/siglip_output_error.py). Where DIR has no such reference, or one made
# for other blocks, it is made from this run's log first (once; that takes
# about 7 minutes of processor time with numpy's reference BLAS, and is timed
# apart). The run fails when that error exceeds BOUND (default F143_BOUND
# below, about twice the error measured; while it is empty the error is only
# printed).
#
# The exit status is ulmar-sim's when it fails, else the comparison's. The
# run takes about 8 GB.
set -euo pipefail
# The largest accepted difference from the 8-bit reference, about twice the
# error measured: 0.0062 for the 27-layer so400m-shaped fixture
# (siglip-4x128: 0.0027, bound 0.006).
F143_BOUND="0.0125"
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/../../.." && pwd)"
. "$root/tools/numpy_python.sh"
"$root/tools/full_size_fixture.sh" "$1"
dir="$(cd "$1" && pwd)"

cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMAR_BUILD_TESTS=OFF
fi
cmake --build build --target ulmar-sim vrk_kit >&2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# "VRKCFG1\0" and a record count of 0: nothing to replay.
printf 'VRKCFG1\0\0\0\0\0' > "$work/empty.vrkcfg"

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
status=0
/usr/bin/time -f '%e %U %S %M' -o "$work/time" \
  env BRISEL_SDK_ENABLED="${BRISEL_SDK_ENABLED:-$root/build/platform/kit/root}" \
  VRK_CONFIG="${VRK_CONFIG:-$work/empty.vrkcfg}" NO_COLOR=1 \
  VRK_SIGLIP_MODEL="$dir" VRK_SIGLIP_REFERENCE="$dir/reference-b1.safetensors" \
  VRK_SIGLIP_LAYER_COUNT=27 VRK_SIGLIP_FULL_MODEL=1 VRK_SIM_HOST_WRITES="$work/host-writes" \
  build/ulmar-sim > "$work/run.log" 2>&1 || status=$?
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

read -r wall user system peak_kib < <(tail -n 1 "$work/time")
if [ "$status" -ne 0 ]; then
  tail -n 20 "$work/run.log" >&2
fi
grep -E 'SigLIP verification results|passed against' "$work/run.log" | sed -E 's/^[^ ]+ +INFO +//' || true
awk -v wall="$wall" -v user="$user" -v sys="$system" -v peak="$peak_kib" -v cores="$(nproc)" \
  -v before="$load_before" -v after="$load_after" -v status="$status" 'BEGIN {
  printf "wall %.1f s, processor %.1f s (user %.1f, system %.1f), peak memory %.2f GiB\n",
    wall, user + sys, user, sys, peak / 1048576
  printf "%d cores, load %s before, %s after; exit status %d\n", cores, before, after, status
}'
if [ "$status" -ne 0 ]; then
  exit "$status"
fi

python="$(numpy_python)" || exit 1
compare() {
  local bound="${BOUND:-$F143_BOUND}"
  "$python" "$root/tools/siglip_output_error.py" "$dir" "$work/host-writes" "$work/run.log" \
    ${bound:+--bound "$bound"}
}
compared=0
if [ -f "$dir/reference-b1-f143.safetensors" ]; then
  compare 2> "$work/compare.err" || compared=$?
  if [ "$compared" -ne 3 ]; then
    cat "$work/compare.err" >&2
    exit "$compared"
  fi
fi
# No 8-bit reference, or one made for other blocks: made for this build's.
started=$SECONDS
"$python" "$root/tools/siglip_fixture.py" "$dir" --f143-only --blocking-log "$work/run.log"
echo "made the 8-bit reference for this build's blocks in $((SECONDS - started)) s"
compare
