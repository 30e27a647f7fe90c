#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one for
# KAVRO_FUZZ_SECONDS (default 10) on its checked-in seed corpus in fuzz/corpus/.
# The targets stop at the first sanitizer finding (-fno-sanitize-recover=all),
# so any finding fails the run. Under CI=true a compiler warning fails the build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${KAVRO_FUZZ_SECONDS:-10}"
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKAVRO_FUZZ=ON -DKAVRO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_WERROR=$werror >/dev/null
cmake --build "$build" -j "${KAVRO_JOBS:-$(nproc)}" --target fuzz_targets
failed=0
for target in "$build"/fuzz/fuzz_*; do
  [[ -x "$target" ]] || continue
  name="$(basename "$target")"
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work="$(mktemp -d)"
  cp -r "$corpus/." "$work/" 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$work.log"; failed=1
  fi
  rm -rf "$work" "$work.log"
done
exit $failed
