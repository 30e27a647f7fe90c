#!/usr/bin/env bash
# Configures and builds into build/ (Ninja): everything, or only the targets
# named in KAVRO_TARGETS (space-separated). Extra arguments go to the CMake
# configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BUILD_DIR:-$root/build}"
jobs="${KAVRO_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
targets=()
read -r -a targets <<<"${KAVRO_TARGETS:-}"
if [[ ${#targets[@]} -gt 0 ]]; then
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$build" -j "$jobs"
fi
