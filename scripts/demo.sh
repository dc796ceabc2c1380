#!/usr/bin/env bash
# The demo: builds the programs it shows, then runs the helper daemon and the
# client inside the root sandbox (scripts/demo-inside-sandbox.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
# What apt, dpkg, CMake and Ninja print goes to the log; the demo shows one
# line per step, and the log's end only when a step fails.
mkdir -p build
log=build/demo-setup.log
: >"$log"
echo "Preparing the demo (output in $log)"
step "$log" "Installing the Debian packages it needs" scripts/install-deps.sh
step "$log" "Configuring the build" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The two programs, the signing tool, the sandbox, and the signed stand-in for
# the manager application that runs the client.
step "$log" "Building the programs" \
  ninja -C build -j"$(nproc)" zelkakiv-helper zelkakiv-xpc-client zelkakiv-codesign zelkakiv-sandbox zk-manager-app
exec build/bin/zelkakiv-sandbox -- scripts/demo-inside-sandbox.sh "$PWD/build"
