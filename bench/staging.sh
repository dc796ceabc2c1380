#!/bin/sh
# Staging benchmark: a 1 GiB, 5,000-file bundle copied and sealed by the helper's
# staging, side by side with cp -a + chown -R 0:0 + chmod -R go-w, in the root
# sandbox. Usage: bench/staging.sh [BUILD_DIR] [TOTAL_MIB] [FILES]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
ninja -C "$build" zelkakiv-sandbox zelkakiv-staging-bench >/dev/null
exec "$build/bin/zelkakiv-sandbox" -- "$build/bin/zelkakiv-staging-bench" "$@"
