#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (CTest), then runs each
# fuzz target briefly on its seed corpus. Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/testing/mcp_client/install.sh"
"$root/scripts/build.sh"
jobs="${KAVRO_JOBS:-$(nproc)}"
build="${KAVRO_BUILD_DIR:-$root/build}"
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 | tee "$summary"
"$root/scripts/fuzz.sh"
# CTest's summary again as the closing line, after the fuzz runs.
grep -E '^[0-9]+% tests passed' "$summary" | tail -n 1
