#!/usr/bin/env bash
# Builds the Debian packages from the normal build (build/, as scripts/test.sh
# makes it) into build/package/: zelkakiv (the helper, its client and tools),
# and libzelkakiv-manager1 and libzelkakiv-manager-dev (the manager
# application's library). Checks them with lintian: no errors, and none of the
# library's packages has warnings.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j"$(nproc)"
rm -f build/package/zelkakiv_*.deb build/package/libzelkakiv-manager*.deb
(cd build && cpack -G DEB --config CPackConfig.cmake)
debs=(build/package/zelkakiv_*.deb build/package/libzelkakiv-manager1_*.deb build/package/libzelkakiv-manager-dev_*.deb)
echo "lintian ${debs[*]}"
lintian --fail-on error --display-info "${debs[0]}"
lintian --fail-on error,warning --display-info "${debs[@]:1}"
printf 'built %s\n' "${debs[@]}"
