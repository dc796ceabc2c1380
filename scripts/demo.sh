#!/usr/bin/env bash
# The demo: builds everything, then shows the helper at work inside the root sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(nproc)"
exec build/bin/zelkakiv-sandbox -- scripts/demo-inside-sandbox.sh "$PWD/build"
