#!/usr/bin/env bash
# Hunts flaky tests: runs the desk, live, card and page tests again and again
# (ctest --repeat until-fail:N) while stress-ng keeps every core busy beside
# them, then prints each test that failed at least once. Run it before a
# change to those folders is handed in; it is not part of .ci/run.
#
#   scripts/flake_hunt.sh                 # 5 repeats, -j 4, stress-ng on every core
#   KAVRO_FLAKE_REPEATS=10 KAVRO_JOBS=2 KAVRO_FLAKE_LOAD=2 scripts/flake_hunt.sh
#   scripts/flake_hunt.sh -LE long        # extra arguments go to ctest
#   # As CI meets it: the whole suite on two cores, stress-ng on the others.
#   KAVRO_FLAKE_TESTS=. KAVRO_FLAKE_CORES=0,1 KAVRO_JOBS=2 KAVRO_FLAKE_REPEATS=1 \
#     scripts/flake_hunt.sh
#
# KAVRO_FLAKE_TESTS is a ctest regular expression for the tests to run
# instead of the desk, live, card and page tests. KAVRO_FLAKE_CORES (a
# taskset list) keeps the tests on those cores and stress-ng off them;
# KAVRO_FLAKE_LOAD_CORES (a taskset list) puts stress-ng on those cores
# instead, which may be the tests' own:
#   # Twelve busy loops on the very cores the tests run on.
#   KAVRO_FLAKE_CORES=2-7 KAVRO_FLAKE_LOAD_CORES=2-7 KAVRO_FLAKE_LOAD=12 \
#     KAVRO_FLAKE_REPEATS=10 KAVRO_FLAKE_TESTS='^NotesDesk\.' scripts/flake_hunt.sh
#
# Builds nothing: build first (scripts/build.sh). Exits 1 when a test failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BUILD_DIR:-$root/build}"
repeats="${KAVRO_FLAKE_REPEATS:-5}"
jobs="${KAVRO_JOBS:-4}"
load="${KAVRO_FLAKE_LOAD:-$(nproc)}"  # stress-ng CPU workers; 0 for none
cores="${KAVRO_FLAKE_CORES:-}"
load_cores="${KAVRO_FLAKE_LOAD_CORES:-}"

if [[ "$load" != 0 ]] && ! command -v stress-ng >/dev/null; then
  echo "flake_hunt: stress-ng is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# The cores left for stress-ng: every online core not in KAVRO_FLAKE_CORES.
test_pin=()
stress_pin=()
if [[ -n "$cores" ]]; then
  declare -A kept=()
  for part in ${cores//,/ }; do
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do kept[$c]=1; done
  done
  others=""
  for ((c = 0; c < $(nproc); c++)); do
    [[ -z "${kept[$c]:-}" ]] && others+="${others:+,}$c"
  done
  if [[ -z "$others" && -z "$load_cores" ]]; then
    echo "flake_hunt: KAVRO_FLAKE_CORES=$cores leaves no core for the load" >&2
    exit 2
  fi
  test_pin=(taskset -c "$cores")
  stress_pin=(taskset -c "$others")
fi
if [[ -n "$load_cores" ]]; then
  stress_pin=(taskset -c "$load_cores")
fi

# The test names: every desk test of the shell, every test of the live and
# card programs (their suites, from the programs themselves), and the page.
# (Only when KAVRO_FLAKE_TESTS does not name the tests itself.)
regex="${KAVRO_FLAKE_TESTS:-}"
if [[ -z "$regex" ]]; then
  suites=()
  for program in "$build/live/kavro_live_tests" "$build/card/kavro_card_tests"; do
    if [[ ! -x "$program" ]]; then
      echo "flake_hunt: $program is not built" >&2
      exit 2
    fi
    while IFS= read -r line; do
      [[ "$line" =~ ^([A-Za-z0-9_/]+)\.$ ]] && suites+=("${BASH_REMATCH[1]}")
    done < <("$program" --gtest_list_tests)
  done
  regex="DeskTest\.|^page\."
  for suite in "${suites[@]}"; do regex+="|^${suite}\\."; done
fi

log="$(mktemp)"
stress_pid=""
cleanup() {
  if [[ -n "$stress_pid" ]]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT
if [[ "$load" != 0 ]]; then
  "${stress_pin[@]}" stress-ng --cpu "$load" --quiet &
  stress_pid=$!
fi

echo "flake_hunt: $repeats repeats, -j $jobs, load: ${load} stress-ng CPU workers" \
  "${cores:+(tests on cores $cores)}" "${stress_pin[2]:+(the load on cores ${stress_pin[2]})}"
status=0
"${test_pin[@]}" ctest --test-dir "$build" -R "$regex" --repeat "until-fail:$repeats" -j "$jobs" \
  --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log" || status=$?

# CTest lists the tests that failed (in any repeat) at the end of its output.
failed="$(sed -n '/The following tests FAILED:/,$p' "$log" |
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(([A-Za-z ]+)\)$/\1 (\2)/p')"
summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)"
echo
echo "flake_hunt: ${summary:-no summary}"
if [[ -n "$failed" ]]; then
  echo "flake_hunt: tests that failed at least once in $repeats repeats:"
  sed 's/^/  /' <<<"$failed"
  exit 1
fi
if [[ "$status" != 0 ]]; then
  echo "flake_hunt: ctest failed (status $status) without naming a test" >&2
  exit "$status"
fi
echo "flake_hunt: no test failed in $repeats repeats under load"
