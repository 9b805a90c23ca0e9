#!/usr/bin/env bash
# Runs miscompiled packages of a full model on ulmar-sim and prints, for each,
# the product's verdict (the pooled output's cosine against the float
# reference) and the error against the 8-bit reference with its bound:
#
#   tools/full_model_mutants.sh MODEL_DIR LAYERS BOUND ROW_BLOCK [CLASS:INSTANCE ...]
#
# MODEL_DIR needs "reference-b1.safetensors" and "reference-b1-f143.safetensors"
# made for its build's blocks (tools/siglip_fixture.py); ROW_BLOCK is the run's
# row block (the product's verification line gives it; a failed run has none).
# Without classes, every class ulmar-sim-mutant knows is run at instance 0
# (a "record_" class: in a templated layer, through its record). Builds
# ulmar-sim-mutant in the release tree build/.
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 MODEL_DIR LAYERS BOUND ROW_BLOCK [CLASS:INSTANCE ...]" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
model="$(cd "$1" && pwd)"
layers=$2
bound=$3
row_block=$4
shift 4
mutants=("$@")
if [ ${#mutants[@]} -eq 0 ]; then
  mutants=(qk_init_output:0 unpack_head_output:0 softmax_input:0 bias_add_input:0 expand_block_scale:0
    record_bias_add_bias:0 record_expand_block_scale:0)
fi
. "$root/tools/numpy_python.sh"
python="$(numpy_python)" || exit 1

cd "$root"
cmake --build build --target ulmar-sim-mutant vrk_kit >&2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'VRKCFG1\0\0\0\0\0' > "$work/empty.vrkcfg"

printf '%-30s %-40s %-34s %s\n' mutant site "product (cosine)" "8-bit reference"
for mutant in "${mutants[@]}"; do
  class=${mutant%%:*}
  instance=${mutant#*:}
  status=0
  env BRISEL_SDK_ENABLED="$root/build/platform/kit/root" VRK_CONFIG="$work/empty.vrkcfg" NO_COLOR=1 \
    VRK_SIGLIP_MODEL="$model" VRK_SIGLIP_REFERENCE="$model/reference-b1.safetensors" \
    VRK_SIGLIP_LAYER_COUNT="$layers" VRK_SIGLIP_FULL_MODEL=1 VRK_SIM_HOST_WRITES="$work/host-writes" \
    VRK_MUTANT="$class" VRK_MUTANT_INSTANCE="$instance" \
    build/ulmar-sim-mutant > "$work/run.log" 2> "$work/err.log" || status=$?
  site="$(sed -n 's/^mutant [^:]*: //p' "$work/err.log" | head -n 1)" || true
  cosine="$(grep -o 'cosine_similarity=Some([0-9.]*)' "$work/run.log" | head -n 1 | tr -dc '0-9.')" || true
  if [ "$status" -eq 0 ]; then
    verdict="passes ($cosine)"
  else
    verdict="fails, status $status (${cosine:-no cosine})"
  fi
  compared="$("$python" tools/siglip_output_error.py "$model" "$work/host-writes" "$work/run.log" \
    --bound "$bound" --row-block "$row_block" 2>&1 | sed 's/ (value [^)]*)//; s/^error against the 8-bit reference //')" || true
  printf '%-30s %-40s %-34s %s\n' "$mutant" "${site:-none}" "$verdict" "$compared"
done
