#!/usr/bin/env bash
# Installs what is missing, builds, and starts kavro-desk. Arguments are passed
# to the program (for example --headless, or --control-socket PATH). With no
# display it starts the program headless and says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Only the two programs: the tests and benchmarks are built by scripts/test.sh.
KAVRO_TARGETS="kavro-desk sonotap" "$root/scripts/build.sh"
build="${KAVRO_BUILD_DIR:-$root/build}"
args=("$@")
headless=0
for arg in "${args[@]}"; do
  [[ "$arg" == "--headless" ]] && headless=1
done
if [[ $headless -eq 0 && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display found (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
  echo "run.sh: starting kavro-desk --headless instead: the core runs without a window." >&2
  echo "run.sh: add --control-socket PATH to drive it, and stop it with Ctrl+C." >&2
  args=(--headless "${args[@]}")
fi
exec "$build/shell/kavro-desk" "${args[@]}"
