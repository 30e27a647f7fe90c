#!/usr/bin/env bash
# Configures and builds into build/ (Ninja): everything, or only the targets
# named in KAVRO_TARGETS (space-separated). Extra arguments go to the CMake
# configure step. Under CI=true the objects carry line tables only (-g1) and a
# compiler warning fails the build (-Werror).
# ccache is used when it is on the search path (see CMakeLists.txt).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BUILD_DIR:-$root/build}"
jobs="${KAVRO_JOBS:-$(nproc)}"
ci_flags=()
[[ "${CI:-}" == "true" ]] && ci_flags+=(-DKAVRO_DEBUG_INFO=-g1 -DKAVRO_WERROR=ON)
echo "build.sh: configuring $build (CMake; the first time takes a minute or two)"
cmake -S "$root" -B "$build" -G Ninja "${ci_flags[@]}" "$@" >/dev/null
targets=()
read -r -a targets <<<"${KAVRO_TARGETS:-}"
if [[ ${#targets[@]} -gt 0 ]]; then
  echo "build.sh: building ${targets[*]} with $jobs jobs"
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
else
  echo "build.sh: building everything with $jobs jobs"
  cmake --build "$build" -j "$jobs"
fi
echo "build.sh: build done"
