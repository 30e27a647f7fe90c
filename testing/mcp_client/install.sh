#!/usr/bin/env bash
# Installs the locked MCP client (package-lock.json) that the agent endpoint
# tests run with Node. Debian's nodejs comes without npm: add Debian's npm then.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -q --no-install-recommends npm
fi
cd "$here"
# Skip the registry when this lock file was installed already.
if cmp -s package-lock.json node_modules/.kavro-installed-lock 2>/dev/null; then
  exit 0
fi
npm ci --no-audit --no-fund
cp package-lock.json node_modules/.kavro-installed-lock
