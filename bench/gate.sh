#!/usr/bin/env bash
# Gate benchmark of the daemon: runs zelkakiv-gate-bench as root inside the
# sandbox (fixed system paths on a throw-away tmpfs).
# Usage: bench/gate.sh [build-dir] [pairs | --gate-only | --memory-only]   (default: build, 5 pairs;
# --gate-only: the full check and the recheck alone, without the batches;
# --memory-only: the daemon's peak memory for one 4 MiB batch alone)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
shift || true
ninja -C "$build" zelkakiv-helper zelkakiv-sandbox zelkakiv-gate-bench zk-test-peer zk-manager-app >/dev/null
ZELKAKIV_BUILD_DIR="$build" ZELKAKIV_SOURCE_DIR="$PWD" \
  exec "$build/bin/zelkakiv-sandbox" -- "$build/bin/zelkakiv-gate-bench" "${@:-5}"
