#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config git libgtest-dev libgmock-dev googletest libbenchmark-dev
          libssl-dev openssl libicu-dev nlohmann-json3-dev libsimdjson-dev libacl1-dev acl libsystemd-dev
          libplist-dev libx11-dev xvfb dbus-daemon python3-dbusmock util-linux e2fsprogs btrfs-progs xfsprogs python3 tree coreutils systemd
          scdoc dpkg-dev lintian clang libclang-rt-14-dev ccache)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
