#!/usr/bin/env bash
# Configures and builds everything into build/ (Ninja). Extra arguments go to
# the CMake configure step. Under CI=true the objects carry line tables only
# (-g1). ccache is used when it is on the search path (see CMakeLists.txt).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BUILD_DIR:-$root/build}"
jobs="${KAVRO_JOBS:-$(nproc)}"
ci_flags=()
[[ "${CI:-}" == "true" ]] && ci_flags+=(-DKAVRO_DEBUG_INFO=-g1)
cmake -S "$root" -B "$build" -G Ninja "${ci_flags[@]}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
