#!/bin/sh
# Intent record benchmark: the cost per bundle operation of writing its intent
# record (with its fsyncs) on the file system of DIRECTORY, which should be a
# real disk; the sandbox's staging parents are tmpfs, where fsync is free.
# Usage: bench/intent.sh DIRECTORY [BUILD_DIR] [ROUNDS]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: bench/intent.sh DIRECTORY [BUILD_DIR] [ROUNDS]}
build=${2:-$here/build}
ninja -C "$build" zelkakiv-intent-bench >/dev/null
exec "$build/bin/zelkakiv-intent-bench" "$dir" ${3:-512}
