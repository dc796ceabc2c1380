#!/usr/bin/env bash
# The demo: builds the programs it shows, then runs the helper daemon and the
# client inside the root sandbox (scripts/demo-inside-sandbox.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The two programs, the signing tool, the sandbox, and the signed stand-in for
# the manager application that runs the client.
ninja -C build -j"$(nproc)" zelkakiv-helper zelkakiv-xpc-client zelkakiv-codesign zelkakiv-sandbox zk-manager-app
exec build/bin/zelkakiv-sandbox -- scripts/demo-inside-sandbox.sh "$PWD/build"
