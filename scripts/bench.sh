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

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
for target in "${targets[@]}"; do
  echo "bench: $target" >&2
  "$build/bench/$target" --benchmark_format=json --benchmark_out="$results/$target.json" \
    --benchmark_out_format=json >/dev/null 2>"$results/$target.log" ||
    { echo "bench: $target FAILED"; tail -n 20 "$results/$target.log"; }
done
# Benchmarks of the page through WebDriver (bench/*_bench.py), when no names
# were given or theirs was.
for script in "$root"/bench/*_bench.py; do
  name="$(basename "$script" _bench.py)"
  if [[ $# -gt 0 && ! " $* " == *" $name "* ]]; then continue; fi
  echo "bench: $name" >&2
  KAVRO_BINARY_DIR="$build" /usr/bin/python3 "$script" --benchmark_out="$results/py_$name.json" \
    >/dev/null 2>"$results/py_$name.log" ||
    { echo "bench: $name FAILED"; tail -n 20 "$results/py_$name.log"; }
done
/usr/bin/python3 "$root/scripts/bench_table.py" "$results"/*.json
