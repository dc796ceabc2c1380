#!/bin/sh
# Start-up recovery benchmark: one recovery pass with no staging directory and
# with a few abandoned ones, in the root sandbox. Usage: bench/recovery.sh [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
ninja -C "$build" zelkakiv-sandbox zelkakiv-recovery-bench >/dev/null
ZELKAKIV_BUILD_DIR="$build" ZELKAKIV_SOURCE_DIR="$here" \
  exec "$build/bin/zelkakiv-sandbox" -- "$build/bin/zelkakiv-recovery-bench"
