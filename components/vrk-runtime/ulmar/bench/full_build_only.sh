#!/usr/bin/env bash
# Full-size build-only timing and memory against its floor.
#
#   components/vrk-runtime/ulmar/bench/full_build_only.sh DIR
#
# DIR holds a full-size model with its reference ("config.json",
# "model.safetensors", "reference-b1.safetensors"); it is made with
# tools/siglip_fixture.py DIR --shape so400m when DIR holds no checkpoint, and
# a checkpoint without its reference is never overwritten. Builds the release
# tree build/ (ulmar, the stand-in kit, vrk_package_blob_floor), runs one
# cold build-only run of every layer with the MAP head, then one timed
# warm-cache run that writes the package, and prints the seconds and peak
# memory of each stage (from the JSON log's timestamps), the run's processor
# time and peak memory, the floor's parts (reading the checkpoint through a
# reused 1 MiB buffer, zstd level 3 and SHA-256 over the package's blobs,
# one thread each) and the ratio of the warm run to the floor.
#
# Memory: "peak resident" is the run's ru_maxrss (wait4), exact, which counts
# the file pages of the mapped checkpoint; "peak anonymous" is the largest
# RssAnon of /proc/PID/status, sampled every 5 ms (a peak shorter than that
# can be missed), which leaves the file pages out.
#
# ULMAR_BINARY runs another ulmar build (another commit's, for a before and
# after in one session); FULL_BUILD_LAYERS=N builds N layers without the
# heads instead. The anonymous memory per added layer is read from the
# layer events of the one run.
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
ulmar="${ULMAR_BINARY:-$root/build/ulmar}"
layers="${FULL_BUILD_LAYERS:-27}"
build_only=(env BRISEL_SDK_ENABLED="${BRISEL_SDK_ENABLED:-$root/build/platform/kit/root}"
  VRK_SIGLIP_MODEL="$dir" VRK_SIGLIP_REFERENCE="$dir/reference-b1.safetensors"
  VRK_SIGLIP_LAYER_COUNT="$layers" VRK_SIGLIP_BUILD_ONLY=1 VRK_LOG_FORMAT=json)
if [ -z "${FULL_BUILD_LAYERS:-}" ]; then build_only+=(VRK_SIGLIP_FULL_MODEL=1); fi

echo "cold run (fills the kernel cache)" >&2
"${build_only[@]}" "$ulmar" > "$work/cold.log"

# The warm run, its standard output into warm.log; its wall clock, rusage
# and /proc samples into warm.json.
python3 - "$work/warm.log" "$work/warm.json" "${build_only[@]}" VRK_SIGLIP_PACKAGE_OUTPUT="$work/app.vrkpkg" "$ulmar" <<'PY'
import json, os, subprocess, sys, time

log, out, command = sys.argv[1], sys.argv[2], sys.argv[3:]
fields = ("VmRSS", "RssAnon", "RssFile")
samples = []
start = time.time()
with open(log, "w") as stdout:
    child = subprocess.Popen(command, stdout=stdout)
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        values = {}
        try:
            with open(f"/proc/{child.pid}/status") as status_file:
                for line in status_file:
                    name, _, rest = line.partition(":")
                    if name in fields:
                        values[name] = int(rest.split()[0]) * 1024
        except OSError:
            pass
        if len(values) == len(fields):
            samples.append((time.time(), values["RssAnon"], values["RssFile"], values["VmRSS"]))
        time.sleep(0.005)
end = time.time()
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
    sys.exit(f"the build-only run failed (wait status {status})")
with open(out, "w") as resources:
    json.dump({"start": start, "end": end, "user": usage.ru_utime, "system": usage.ru_stime,
               "maxrss": usage.ru_maxrss * 1024, "samples": samples}, resources)
PY

# The bytes must not change with the build's speed.
echo "package SHA-256: $(sha256sum < "$work/app.vrkpkg" | cut -d' ' -f1)"

build/components/vrk-package/vrk_package_blob_floor "$dir" "$work/app.vrkpkg" \
  --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true > "$work/floor.json"

python3 - "$work/warm.log" "$work/warm.json" "$work/floor.json" "$(nproc)" "$layers" <<'PY'
import bisect, json, os, sys
from datetime import datetime

log, resources_path, floor_path, cores, layers = sys.argv[1:]
resources = json.load(open(resources_path))
samples = resources["samples"]
times = [sample[0] for sample in samples]
start, end = resources["start"], resources["end"]
events = []
for line in open(log):
    line = line.strip()
    if not line.startswith("{"):
        continue
    event = json.loads(line)
    stamp = datetime.fromisoformat(event["timestamp"].replace("Z", "+00:00")).timestamp()
    events.append((stamp, event.get("fields", {}).get("message", event.get("message", ""))))
gb = 1e9
total = end - start
load = " ".join(f"{value:.1f}" for value in os.getloadavg())
print(f"warm build-only run ({layers} layers): {total:.2f} s on {cores} cores, load {load} at the end")
print(f"processor time: {resources['user']:.2f} s user + {resources['system']:.2f} s system"
      f" = {resources['user'] + resources['system']:.2f} s (target <= 12)")
peak_anon = max((s[1] for s in samples), default=0)
peak_rss = max((s[3] for s in samples), default=0)
print(f"peak resident (ru_maxrss, file pages included): {resources['maxrss'] / gb:.2f} GB (target <= 2.5);"
      f" sampled: {peak_rss / gb:.2f} GB")
print(f"peak anonymous (sampled RssAnon): {peak_anon / gb:.2f} GB;"
      f" after the run's last sample: {samples[-1][1] / gb if samples else 0:.2f} GB anonymous,"
      f" {samples[-1][2] / gb if samples else 0:.2f} GB file")
# Anonymous memory when each layer is done, from the first sample after its
# "accumulated SigLIP compiler state" event.
layer_anon = []
for stamp, message in events:
    if message == "accumulated SigLIP compiler state":
        at = bisect.bisect_left(times, stamp)
        if at < len(samples):
            layer_anon.append(samples[at][1])
if len(layer_anon) >= 2:
    growth = (layer_anon[-1] - layer_anon[0]) / (len(layer_anon) - 1)
    print(f"anonymous memory after layer 1: {layer_anon[0] / gb:.2f} GB, after layer {len(layer_anon)}:"
          f" {layer_anon[-1] / gb:.2f} GB, {growth / 1e6:.0f} MB per added layer (target <= 50)")
print("per stage (to the next event): seconds, peak anonymous GB, peak resident GB")
stages = {}
order = []
for (stamp, message), (next_stamp, _) in zip(events, events[1:] + [(end, "")]):
    if message not in stages:
        order.append(message)
        stages[message] = [0.0, 0, 0]
    stage = stages[message]
    stage[0] += next_stamp - stamp
    for _, anon, _, rss in samples[bisect.bisect_left(times, stamp):bisect.bisect_left(times, next_stamp)]:
        stage[1] = max(stage[1], anon)
        stage[2] = max(stage[2], rss)
for message in sorted(order, key=lambda m: -stages[m][0])[:20]:
    seconds, anon, rss = stages[message]
    print(f"  {seconds:8.3f}  {anon / gb:6.2f}  {rss / gb:6.2f}  {message}")
floor = {}
for bench in json.load(open(floor_path))["benchmarks"]:
    if bench.get("aggregate_name") == "mean":
        floor[bench["run_name"]] = bench["real_time"] / 1000.0  # milliseconds
print("floor (one thread each):")
for name, seconds in floor.items():
    print(f"  {seconds:8.3f}  {name}")
floor_total = sum(floor.values())
print(f"floor total: {floor_total:.2f} s")
print(f"ratio: {total / floor_total:.2f} (target <= 6)")
PY
