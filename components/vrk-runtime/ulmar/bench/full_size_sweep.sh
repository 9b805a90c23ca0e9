#!/usr/bin/env bash
# Build-only runs of a full-size model at every size the executable accepts,
# in the default memory order: the encoder prefix of 1 to 27 layers, the full
# model and the 27-layer prefix at batch 2.
#
#   components/vrk-runtime/ulmar/bench/full_size_sweep.sh DIR [RUN...]
#
# DIR holds a full-size model with its reference; it is made with
# tools/siglip_fixture.py DIR --shape so400m when it holds no checkpoint (a
# checkpoint without its reference is left alone). RUN picks runs by name
# ("prefix-4", "full", "prefix-27-b2"); all of them without. Builds ulmar and
# the stand-in kit in build/, then prints one line per run: its name, "ok" or
# the failure, seconds, peak memory, the largest tile program, and the tile
# that packaging left the least code room, with its free bytes of the code
# range (not covered by plans, tensors, program, runtime image, host runtime
# or template data). Each run takes about 7 GB: the whole sweep holds
# /tmp/ulmar-fullsize.lock, so that no other full-size run shares the memory.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [RUN...]" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
"$root/tools/full_size_fixture.sh" "$1"
dir="$(cd "$1" && pwd)"
shift

cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMAR_BUILD_TESTS=OFF
fi
cmake --build build --target ulmar_executable vrk_kit >&2

runs=()
for layers in $(seq 1 27); do runs+=("prefix-$layers"); done
runs+=(full prefix-27-b2)
if [ $# -gt 0 ]; then runs=("$@"); fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One run: its variables in the environment, the JSON log and the figures of
# /usr/bin/time in $work.
sweep_run() {
  local name="$1"
  local -a settings=(VRK_SIGLIP_LAYER_COUNT=27)
  case "$name" in
    prefix-*-b2) local layers="${name#prefix-}"
      settings=(VRK_SIGLIP_LAYER_COUNT="${layers%-b2}" VRK_SIGLIP_BATCH_SIZE=2) ;;
    prefix-*) settings=(VRK_SIGLIP_LAYER_COUNT="${name#prefix-}") ;;
    full) settings+=(VRK_SIGLIP_FULL_MODEL=1) ;;
    *) echo "unknown run $name" >&2; return 2 ;;
  esac
  local start end status=0
  start=$(date +%s.%N)
  env BRISEL_SDK_ENABLED="${BRISEL_SDK_ENABLED:-$root/build/platform/kit/root}" \
    VRK_SIGLIP_MODEL="$dir" VRK_SIGLIP_REFERENCE="$dir/reference-b1.safetensors" VRK_SIGLIP_BUILD_ONLY=1 \
    VRK_LOG=info,vrk_runtime::packaging::code_room=debug VRK_LOG_FORMAT=json "${settings[@]}" \
    /usr/bin/time -f '%M' -o "$work/time" build/ulmar > "$work/log" 2> "$work/err" || status=$?
  end=$(date +%s.%N)
  python3 - "$name" "$status" "$start" "$end" "$work/log" "$work/err" "$work/time" <<'PY'
import json, sys

name, status, start, end, log, err, time_file = sys.argv[1:]
largest = "-"
room = "-"
for line in open(log, errors="replace"):
    if not line.startswith("{"):
        continue
    event = json.loads(line)
    fields = event.get("fields", {})
    message = fields.get("message", event.get("message", ""))
    if message == "packaged static executable graph":
        largest = str(fields.get("max_program_bytes"))
    elif message == "tightest tile code room":
        room = f"{fields.get('free_code_bytes')} (tile {fields.get('logical_tile')})"
result = "ok"
if status != "0":
    lines = [l.strip() for l in open(err, errors="replace") if l.strip()]
    errors = [l for l in lines if "Error" in l or "error" in l]
    result = "FAIL: " + (errors[-1] if errors else (lines[-1] if lines else f"status {status}"))
try:
    peak = f"{int(open(time_file).read().split()[-1]) / 1048576:.1f} GB"
except (OSError, ValueError, IndexError):
    peak = "-"
print(f"{name:14} {float(end) - float(start):6.1f} s  {peak:>8}  largest program {largest:>6}  "
      f"tightest code room {room}  {result}", flush=True)
PY
}

exec 9> /tmp/ulmar-fullsize.lock
flock 9
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start" >&2
for name in "${runs[@]}"; do sweep_run "$name"; done
