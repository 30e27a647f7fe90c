#!/usr/bin/env bash
# Installs the WebDAV servers the fault trials (bench_webdav_fault_trials)
# run besides the project's Apache and nginx: rclone from Debian, and the
# npm webdav-server, pinned, into <build>/bench-tools (the trials find it
# there). Bench tools only: no test needs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KAVRO_BUILD_DIR:-$root/build}"
if ! command -v rclone >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y rclone
fi
mkdir -p "$build/bench-tools"
if [[ ! -d "$build/bench-tools/node_modules/webdav-server" ]]; then
  npm install --prefix "$build/bench-tools" --no-audit --no-fund webdav-server@2.6.3
fi
