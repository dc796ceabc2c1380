#!/usr/bin/env bash
# Responsiveness and memory benchmark of the daemon: runs
# zelkakiv-responsiveness-bench as root inside the sandbox.
# Usage: bench/responsiveness.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
ninja -C "$build" zelkakiv-helper zelkakiv-sandbox zelkakiv-responsiveness-bench zk-test-peer zk-manager-app >/dev/null
ZELKAKIV_BUILD_DIR="$build" ZELKAKIV_SOURCE_DIR="$PWD" \
  exec "$build/bin/zelkakiv-sandbox" -- "$build/bin/zelkakiv-responsiveness-bench"
