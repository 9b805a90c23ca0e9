# Sourced by the full-size scripts, which need numpy and run outside any
# virtual environment: `numpy_python` prints the first python3 that imports
# numpy, the system's (/usr/bin/python3) before the one on PATH, or says that
# there is none and fails.
numpy_python() {
  local candidate
  for candidate in /usr/bin/python3 python3; do
    if command -v "$candidate" >/dev/null && "$candidate" -c 'import numpy' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  echo "no python3 with numpy found (scripts/setup installs it for /usr/bin/python3)" >&2
  return 1
}
