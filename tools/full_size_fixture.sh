#!/usr/bin/env bash
# Makes DIR a full-size model directory for the full-size benchmarks:
#
#   tools/full_size_fixture.sh DIR
#
# A DIR without a checkpoint gets one with its reference ("config.json",
# "model.safetensors", "reference-b1.safetensors") from
# tools/siglip_fixture.py DIR --shape so400m; a DIR that holds them is left
# as it is, and a checkpoint without its reference is refused, never
# overwritten.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/tools/numpy_python.sh"
mkdir -p "$1"
dir="$(cd "$1" && pwd)"

if [ -f "$dir/model.safetensors" ] && [ ! -f "$dir/reference-b1.safetensors" ]; then
  # The generator would write a new checkpoint over the one that is there.
  echo "$dir holds a checkpoint but no reference-b1.safetensors, whose \"pixel_values\" a build-only run reads;" \
    "it is left as it is (tools/siglip_fixture.py DIR --shape so400m writes both into an empty DIR)" >&2
  exit 1
fi
if [ ! -f "$dir/model.safetensors" ]; then
  # The generator needs numpy, which only some interpreters have.
  python="$(numpy_python)" || exit 1
  "$python" "$root/tools/siglip_fixture.py" "$dir" --shape so400m
fi
