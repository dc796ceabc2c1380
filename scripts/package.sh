#!/usr/bin/env bash
# Builds the Debian package from the normal build (build/, as scripts/test.sh
# makes it) into build/package/, and checks it with lintian: no errors allowed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j"$(nproc)"
rm -f build/package/zelkakiv_*.deb
(cd build && cpack -G DEB --config CPackConfig.cmake)
deb=$(ls build/package/zelkakiv_*.deb)
echo "lintian $deb"
lintian --fail-on error --display-info "$deb"
echo "built $deb"
