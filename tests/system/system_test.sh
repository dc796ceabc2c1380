#!/usr/bin/env bash
# The package under real systemd: installed with apt into a booted Debian
# (bookworm) and used there as the manager application would use it.
#
#   system_test.sh BUILD_DIR DEB TEAM_ID
#
# A minimal Debian root with systemd, dbus, polkit and the package's
# dependencies is built once with mmdebstrap and kept under
# /var/cache/zelkakiv-system-test (rebuilt when it is missing or the
# dependencies change). Each run boots a fresh copy of it with systemd-nspawn
# twice: a oneshot unit inside (zk-system-test.service) runs inside.sh, which
# writes one result line per step to /zk-test/results and then reboots the
# container (the first boot) or powers it off (the second). The host prints
# one line per step; apt's and the container's output go to logs under
# BUILD_DIR/system-test, whose tail is shown when a step fails.
set -euo pipefail
build=$(cd "$1" && pwd)
deb=$2
team=$3
here=$(cd "$(dirname "$0")" && pwd)
cache=/var/cache/zelkakiv-system-test
work=$build/system-test
root=$work/root
log=$work/host.log

if [ "$(id -u)" -ne 0 ]; then
  echo "system test: must run as root (it builds and boots a Debian root)" >&2
  exit 1
fi
for tool in mmdebstrap systemd-nspawn dpkg-deb flock; do
  command -v "$tool" >/dev/null || { echo "system test: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -f "$deb" ] || { echo "system test: no package at $deb (scripts/package.sh)" >&2; exit 1; }

mkdir -p "$work" "$cache"
: >"$log"

# step TITLE COMMAND...: one line; the log's tail when the command fails.
step() {
  local title=$1
  shift
  printf '%s ... ' "$title"
  if "$@" >>"$log" 2>&1; then
    echo ok
  else
    echo FAILED
    echo "--- last lines of $log:"
    tail -n 40 "$log"
    exit 1
  fi
}

# The packages of the root: a booted system with the service manager, the
# bus and polkit, apt to install the package with, and what the package
# depends on (the first of each set of alternatives), so that apt resolves
# everything from what is installed and the test needs no network once the
# root is built.
base=systemd,systemd-sysv,dbus,polkitd,apt,adduser,util-linux
packages=$( (tr ',' '\n' <<<"$base"; dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//') |
           sed 's/[[:space:]]//g' | grep . | LC_ALL=C sort -u | paste -sd, -)
key=$(printf 'bookworm minbase %s\n' "$packages" | sha256sum | cut -c1-16)
cached=$cache/root-$key

build_root() {
  # One builder at a time; a half-built root is never taken for a whole one.
  exec 9>"$cache/lock"
  flock 9
  if [ ! -d "$cached" ]; then
    rm -rf "$cache"/root-*.partial
    mmdebstrap --variant=minbase --include="$packages" bookworm "$cached.partial"
    # Roots for other dependencies are of no further use.
    find "$cache" -mindepth 1 -maxdepth 1 -name 'root-*' ! -name "root-$key*" -exec rm -rf {} +
    mv "$cached.partial" "$cached"
  fi
  flock -u 9
}
if [ -d "$cached" ]; then
  echo "Debian root: $cached (cached)"
else
  step "Building the Debian root with mmdebstrap (once; $cached)" build_root
fi

fresh_copy() {
  rm -rf "$root"
  cp -a --reflink=auto "$cached" "$root"
  mkdir -p "$root/zk-test"
  cp "$deb" "$root/zk-test/zelkakiv.deb"
  cp "$here/inside.sh" "$root/zk-test/"
  cp "$build/tests/fixtures/zk-manager-app" "$root/zk-test/"
  cp "$build/pki/maker-app.key" "$build/pki/maker-app.pem" "$root/zk-test/"
  chmod 0755 "$root/zk-test" "$root/zk-test/inside.sh"
  # Stand-ins for the package tools, and a package whose script sets a
  # set-group-ID bit and starts what it installed, as real installers do.
  for tool in pkgutil spctl installer; do
    sed "s/@TEAM@/$team/g" "$here/installer/$tool" >"$root/usr/sbin/$tool"
    chmod 0755 "$root/usr/sbin/$tool"
  done
  tar -C "$here/installer" -cf "$root/zk-test/zk-tool.pkg" postinstall
  echo 1 >"$root/zk-test/phase"
  : >"$root/zk-test/results"
  # The test administrator, whom polkit lets manage units.
  mkdir -p "$root/etc/polkit-1/rules.d"
  cat >"$root/etc/polkit-1/rules.d/60-zk-test-admin.rules" <<'RULES'
polkit.addRule(function(action, subject) {
    if (subject.user == "zkadmin" && action.id.indexOf("org.freedesktop.systemd1.") == 0) {
        return polkit.Result.YES;
    }
});
RULES
  cat >"$root/etc/systemd/system/zk-system-test.service" <<'UNIT'
[Unit]
Description=ZelKa Kiv system test
After=multi-user.target dbus.service
[Service]
Type=oneshot
ExecStart=/zk-test/inside.sh
StandardOutput=append:/zk-test/inside.log
StandardError=append:/zk-test/inside.log
[Install]
WantedBy=multi-user.target
UNIT
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -sf ../zk-system-test.service "$root/etc/systemd/system/multi-user.target.wants/zk-system-test.service"
  # A fixed host name and no getty: the console is not read.
  echo zk-system-test >"$root/etc/hostname"
  ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
}
step "Copying the root and adding the package and the test" fresh_copy

# boot EXPECTED: boots the copy until it shuts itself down. A reboot ends
# systemd-nspawn with 133, a power-off with 0.
boot() {
  local expected=$1 status=0
  timeout --kill-after=20 200 systemd-nspawn --quiet -D "$root" -M "zk-system-test-$$" --boot --register=no \
    --keep-unit --private-network --console=read-only </dev/null >>"$work/console.log" 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || { echo "systemd-nspawn ended with $status, not $expected"; return 1; }
}

report() {
  cat "$root/zk-test/results"
  if grep -q '^FAIL' "$root/zk-test/results" || ! grep -qx "phase $1 done" "$root/zk-test/results"; then
    echo "--- last lines of the test's log inside ($root/zk-test/inside.log):"
    tail -n 40 "$root/zk-test/inside.log" 2>/dev/null || true
    echo "--- last lines of the console ($work/console.log):"
    tail -n 20 "$work/console.log"
    return 1
  fi
}

: >"$work/console.log"
boot_status=0
printf 'Booting: install, register, use, kill, recover, then reboot ... '
boot 133 >>"$log" 2>&1 || boot_status=$?
echo done
report 1
[ "$boot_status" -eq 0 ] || { tail -n 5 "$log"; exit 1; }
cat "$root/zk-test/results" >>"$log"
: >"$root/zk-test/results"

printf 'Booting again: registration kept, unregister, purge ... '
boot 0 >>"$log" 2>&1 || boot_status=$?
echo done
report 2
[ "$boot_status" -eq 0 ] || { tail -n 5 "$log"; exit 1; }
rm -rf "$root"
echo "system test passed"
