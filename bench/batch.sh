#!/usr/bin/env bash
# Batch benchmark of the helper: runs zelkakiv-batch-bench as root inside the
# sandbox (fixed system paths on a throw-away tmpfs, never the host's).
# Usage: bench/batch.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
ninja -C "$build" zelkakiv-helper zelkakiv-sandbox zelkakiv-batch-bench >/dev/null
ZELKAKIV_BUILD_DIR="$build" ZELKAKIV_SOURCE_DIR="$PWD" \
  exec "$build/bin/zelkakiv-sandbox" -- "$build/bin/zelkakiv-batch-bench"
