#!/usr/bin/env bash
# Full-size build-only timing against its floor.
#
#   components/vrk-runtime/ulmar/bench/full_build_only.sh DIR
#
# DIR holds a full-size model with its reference ("config.json",
# "model.safetensors", "reference-b1.safetensors"); it is made with
# tools/siglip_fixture.py DIR --shape so400m when DIR holds no checkpoint, and
# a checkpoint without its reference is never overwritten. Builds the release
# tree build/ (ulmar, the stand-in kit, vrk_package_blob_floor), runs one
# cold build-only run of every layer with the MAP head, then one timed
# warm-cache run that writes the package, and prints the seconds of each
# stage (from the JSON log's timestamps), the floor's parts (reading the
# checkpoint whole, zstd level 3 and SHA-256 over the package's blobs, one
# thread each) and the ratio of the warm run to the floor.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
"$root/tools/full_size_fixture.sh" "$1"
dir="$(cd "$1" && pwd)"

cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DULMAR_BUILD_TESTS=OFF
fi
cmake --build build --target ulmar_executable vrk_kit vrk_package_blob_floor

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
run_build_only() {
  env BRISEL_SDK_ENABLED="${BRISEL_SDK_ENABLED:-$root/build/platform/kit/root}" \
    VRK_SIGLIP_MODEL="$dir" VRK_SIGLIP_REFERENCE="$dir/reference-b1.safetensors" \
    VRK_SIGLIP_LAYER_COUNT="${VRK_SIGLIP_LAYER_COUNT:-27}" VRK_SIGLIP_FULL_MODEL=1 VRK_SIGLIP_BUILD_ONLY=1 \
    VRK_LOG_FORMAT=json "$@" build/ulmar
}

echo "cold run (fills the kernel cache)" >&2
run_build_only > "$work/cold.log"
start=$(date +%s.%N)
run_build_only VRK_SIGLIP_PACKAGE_OUTPUT="$work/app.vrkpkg" > "$work/warm.log"
end=$(date +%s.%N)

build/components/vrk-package/vrk_package_blob_floor "$dir" "$work/app.vrkpkg" \
  --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true > "$work/floor.json"

python3 - "$work/warm.log" "$work/floor.json" "$start" "$end" "$(nproc)" <<'PY'
import json, sys
from datetime import datetime

log, floor_path, start, end, cores = sys.argv[1:]
events = []
for line in open(log):
    line = line.strip()
    if not line.startswith("{"):
        continue
    event = json.loads(line)
    stamp = datetime.fromisoformat(event["timestamp"].replace("Z", "+00:00")).timestamp()
    events.append((stamp, event.get("fields", {}).get("message", event.get("message", ""))))
total = float(end) - float(start)
print(f"warm build-only run: {total:.2f} s on {cores} cores")
print("seconds per stage (to the next event):")
stages = {}
order = []
for (stamp, message), (next_stamp, _) in zip(events, events[1:] + [(float(end), "")]):
    if message not in stages:
        order.append(message)
        stages[message] = 0.0
    stages[message] += next_stamp - stamp
for message in sorted(order, key=lambda m: -stages[m])[:20]:
    print(f"  {stages[message]:8.3f}  {message}")
floor = {}
for bench in json.load(open(floor_path))["benchmarks"]:
    if bench.get("aggregate_name") == "mean":
        floor[bench["run_name"]] = bench["real_time"] / 1000.0  # milliseconds
print("floor (one thread each):")
for name, seconds in floor.items():
    print(f"  {seconds:8.3f}  {name}")
floor_total = sum(floor.values())
print(f"floor total: {floor_total:.2f} s")
print(f"ratio: {total / floor_total:.2f} (target <= 1.5)")
PY
