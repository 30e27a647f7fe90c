#!/usr/bin/env bash
# Builds and runs every benchmark (build/bench/bench_*) and prints one table:
# each figure, its baseline measured in the same run, their ratio and the goal.
# Benchmarks are not part of the tests or of .ci/run. Arguments are benchmark
# names to run (default: all), e.g. scripts/bench.sh sonotap_capture.
# SONOTAP_BENCH_SECONDS shortens the live capture run (default 60 s).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DKAVRO_BENCH=ON >/dev/null
mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\(bench_[a-z_]*\):.*/\1/p')
if [[ $# -gt 0 ]]; then
  wanted=()
  for name in "$@"; do
    if [[ " ${targets[*]} " == *" bench_$name "* ]]; then wanted+=("bench_$name"); fi
  done
  targets=("${wanted[@]}")
fi
cmake --build "$build" -j "${KAVRO_JOBS:-$(nproc)}" --target kavro-desk "${targets[@]}" >/dev/null
# The WebDAV fault trials' servers besides Apache and nginx.
if [[ " ${targets[*]} " == *" bench_webdav_fault_trials "* ]]; then
  KAVRO_BUILD_DIR="$build" "$root/bench/webdav_trial_tools.sh" >&2
fi

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
for target in "${targets[@]}"; do
  echo "bench: $target" >&2
  "$build/bench/$target" --benchmark_format=json --benchmark_out="$results/$target.json" \
    --benchmark_out_format=json >/dev/null 2>"$results/$target.log" ||
    { echo "bench: $target FAILED"; tail -n 20 "$results/$target.log"; }
done
# Benchmarks of the page through WebDriver (bench/*_bench.py), when no names
# were given or theirs was. Each WebDriver call has its own limit; the whole
# script has PAGE_BENCH_LIMIT seconds (default 1200) as a last resort. A failed
# one prints why (its own "launch failed" lines, else its log's end).
for script in "$root"/bench/*_bench.py; do
  name="$(basename "$script" _bench.py)"
  if [[ $# -gt 0 && ! " $* " == *" $name "* ]]; then continue; fi
  echo "bench: $name" >&2
  log="$results/py_$name.log"
  status=0
  KAVRO_BINARY_DIR="$build" timeout -k 30 "${PAGE_BENCH_LIMIT:-1200}" /usr/bin/python3 "$script" \
    --benchmark_out="$results/py_$name.json" >/dev/null 2>"$log" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "bench: $name FAILED (exit $status$([[ $status -eq 124 ]] && echo ", over its time limit"))"
    grep -h '^bench: ' "$log" || tail -n 20 "$log"
  fi
done
/usr/bin/python3 "$root/scripts/bench_table.py" "$results"/*.json
