#!/usr/bin/env bash
# Ping benchmark of the daemon: runs zelkakiv-ping-bench as root inside the
# sandbox (the helper's fixed socket path on a throw-away tmpfs).
# Usage: bench/ping.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
ninja -C "$build" zelkakiv-helper zelkakiv-sandbox zelkakiv-ping-bench zelkakiv-xpc-client zk-test-peer zk-manager-app >/dev/null
ZELKAKIV_BUILD_DIR="$build" ZELKAKIV_SOURCE_DIR="$PWD" \
  exec "$build/bin/zelkakiv-sandbox" -- "$build/bin/zelkakiv-ping-bench"
