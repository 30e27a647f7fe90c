#!/usr/bin/env bash
# Installs what is missing, builds, and starts kavro-desk. Arguments are passed
# to the program (for example --headless).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build="${KAVRO_BUILD_DIR:-$root/build}"
exec "$build/shell/kavro-desk" "$@"
