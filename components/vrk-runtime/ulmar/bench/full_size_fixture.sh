# Sourced by the full-size scripts beside it: full_size_fixture DIR ROOT
# makes sure DIR holds a full-size model with its reference, writing one with
# ROOT/tools/siglip_fixture.py DIR --shape so400m when DIR holds no
# checkpoint. A checkpoint without its reference is left alone (the
# generator would write a new checkpoint over it): the call ends the script.
full_size_fixture() {
  local dir="$1" root="$2"
  if [ -f "$dir/model.safetensors" ] && [ ! -f "$dir/reference-b1.safetensors" ]; then
    echo "$dir holds a checkpoint but no reference-b1.safetensors, whose \"pixel_values\" a build-only run reads;" \
      "it is left as it is (tools/siglip_fixture.py DIR --shape so400m writes both into an empty DIR)" >&2
    exit 1
  fi
  if [ -f "$dir/model.safetensors" ]; then return 0; fi
  # The generator needs numpy, which only some interpreters have.
  local python="" candidate
  for candidate in /usr/bin/python3 python3; do
    if command -v "$candidate" >/dev/null && "$candidate" -c 'import numpy' 2>/dev/null; then
      python="$candidate"
      break
    fi
  done
  if [ -z "$python" ]; then
    echo "no python3 with numpy found (scripts/setup installs it for /usr/bin/python3)" >&2
    exit 1
  fi
  "$python" "$root/tools/siglip_fixture.py" "$dir" --shape so400m
}
