#!/usr/bin/env bash
# Runs inside zelkakiv-sandbox (root, fresh root file system). $1 = build tree.
# Shows the whole chain as the system runs it: the helper daemon waits under
# socket activation and starts on the first call; the signed manager
# application (the test fixture signed as com.zelkaaudio.kiv, version 2.0.13)
# runs the signed client as an unprivileged user, which asks the daemon to
# install a signed plug-in, swap in a new build while keeping a backup,
# restore the backup and remove everything, and sees a tampered bundle, an
# input outside the temporary area and a client started from a shell refused.
set -euo pipefail
build=$1
helper="$build/bin/zelkakiv-helper"
client="$build/bin/zelkakiv-xpc-client"
codesign="$build/bin/zelkakiv-codesign"
manager="$build/tests/fixtures/zk-manager-app"
pki="$build/pki"
socket=/var/run/com.zelkaaudio.kiv.helper.socket
user=65534
work=/private/tmp/kiv-demo
logs=/run/kiv-demo
folder="/Library/Audio/Plug-Ins/VST3"
bundle="ZelKa Reverb.vst3"
backup="$bundle.zelka-backup-20250101"

mkdir -p "$work" "$logs" /var/run

# The signed client and manager, installed as the package installs them:
# set-group-ID to the build's member-less exec group, which the kernel grants
# only to a clean start and the helper requires as their saved group.
exec_group=$(sed -n 's/^ZELKAKIV_EXEC_GROUP_ID:STRING=//p' "$build/CMakeCache.txt")
mkdir -p /run/kiv-demo-bin
install -o 0 -g "$exec_group" -m 2755 "$client" /run/kiv-demo-bin/zelkakiv-xpc-client
install -o 0 -g "$exec_group" -m 2755 "$manager" /run/kiv-demo-bin/zk-manager-app
client=/run/kiv-demo-bin/zelkakiv-xpc-client
manager=/run/kiv-demo-bin/zk-manager-app

# as_user COMMAND...: runs COMMAND as uid and gid 65534 with no other groups,
# in a clean environment (the helper refuses a client started with loader
# variables such as LD_PRELOAD).
as_user() {
  env -i PATH=/usr/bin:/bin setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
}

# make_bundle DIR BUILD: a small plug-in bundle, signed as the maker, handed
# to the user as if the manager application had downloaded it.
make_bundle() {
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  cat >"$1/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.zelkaaudio.reverb</string>
	<key>CFBundleExecutable</key>
	<string>ZelKa Reverb</string>
	<key>CFBundleShortVersionString</key>
	<string>$2</string>
</dict>
</plist>
PLIST
  printf 'sample plug-in code, build %s\n' "$2" >"$1/Contents/MacOS/ZelKa Reverb"
  chmod 0755 "$1/Contents/MacOS/ZelKa Reverb"
  printf 'build %s\n' "$2" >"$1/Contents/Resources/build.txt"
  "$codesign" sign --key "$pki/maker-app.key" --cert "$pki/maker-app.pem" "$1" >/dev/null
}

# show_folder: each entry of the plug-in folder, the build it holds and its
# owner, and whether a staging directory was left behind.
show_folder() {
  echo "   $folder:"
  if [ ! -d "$folder" ]; then
    echo "     (no folder)"
  elif [ -z "$(ls -A "$folder")" ]; then
    echo "     (empty)"
  else
    for entry in "$folder"/*; do
      echo "     ${entry##*/}   ($(cat "$entry/Contents/Resources/build.txt" 2>/dev/null || echo '?'), owner $(stat -c %U "$entry"))"
    done
  fi
  local left
  left=$(find /private/var/db -maxdepth 1 -name '.zelkakiv-helper.*' | wc -l)
  echo "   staging directories left: $left"
}

step=0
sending=
# call FROM TITLE SUBCOMMAND [ARGUMENT]: runs the client as the user, started
# by the manager application (FROM=app) or straight from a shell (FROM=shell),
# and shows what it printed and its exit status.
call() {
  local from=$1 title=$2
  shift 2
  step=$((step + 1))
  echo
  echo "== $step. $title"
  local status=0
  if [ "$from" = app ]; then
    echo "   zk-manager-app runs: zelkakiv-xpc-client $*   (as uid $user)"
    as_user "$manager" "$client" "$@" >"$logs/out" 2>"$logs/err" || status=$?
  else
    echo "   a shell runs: zelkakiv-xpc-client $*   (as uid $user)"
    as_user "$client" "$@" >"$logs/out" 2>"$logs/err" || status=$?
  fi
  [ -z "$sending" ] || echo "   the file holds: $sending"
  # The manager fixture announces its child ("child <pid>") on the standard
  # error it shares with the client; what is left is the client's own.
  sed 's/^/   client prints: /' "$logs/out"
  grep -Ev '^child [0-9]+$' "$logs/err" | sed 's/^/   client says:   /' || true
  echo "   client exit status: $status"
}

# batch FROM TITLE JSON: writes the batch file the manager application would
# write in the user's temporary area, sends it, and shows the plug-in folder.
batch() {
  local file="$work/batch-$((step + 1)).json"
  printf '%s\n' "$3" >"$file"
  chown "$user:$user" "$file"
  sending=$3
  call "$1" "$2" batch "$file"
  sending=
  show_folder
}

make_bundle "$work/build-1.0/$bundle" 1.0
make_bundle "$work/build-1.1/$bundle" 1.1
# A signed build whose payload was changed after signing.
make_bundle "$work/build-1.2/$bundle" 1.2
printf 'sample plug-in code, build 1.2, patched after signing\n' >"$work/build-1.2/$bundle/Contents/MacOS/ZelKa Reverb"
chown -R "$user:$user" "$work"
echo "Three builds of $bundle, signed with the development identity of the maker, are in $work"
echo "(build 1.2 was patched after signing), owned by uid $user as if the manager application had downloaded them."

# The daemon as the service manager runs it: its socket is held for it, and
# the helper starts as root when the first client connects. The service
# manager's socket unit makes the socket 0666; the stand-in makes it 0755.
rm -f "$socket"
systemd-socket-activate -l "$socket" "$helper" 2>"$logs/activate" &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true' EXIT
for _ in $(seq 500); do [ -S "$socket" ] && break; sleep 0.01; done
chmod 0666 "$socket"
echo "The helper daemon waits under systemd-socket-activate on $socket."

call app "Ping: the first call starts the daemon" ping
if [ "$(cat "$logs/out")" != "ZelKaKivHelper alive" ]; then
  echo "The daemon did not answer. It needs Linux 6.13 or later (pidfs, SO_PEERPIDFD, SO_PASSPIDFD," >&2
  echo "PIDFD_GET_INFO); this kernel is $(uname -r). Socket activation said:" >&2
  sed 's/^/  /' "$logs/activate" >&2
  exit 1
fi
call app "Version" version

batch app "Install build 1.0 (the plug-in folder is created)" \
  "[{\"op\":\"copyBundle\",\"source\":\"$work/build-1.0/$bundle\",\"destination\":\"$folder/$bundle\"}]"
batch app "Swap in build 1.1, keeping 1.0 as a backup" \
  "[{\"op\":\"swapBundle\",\"source\":\"$work/build-1.1/$bundle\",\"destination\":\"$folder/$bundle\",\"backup\":\"$folder/$backup\"}]"
batch app "Restore the backup (1.0 goes back in place)" \
  "[{\"op\":\"restoreBundle\",\"destination\":\"$folder/$bundle\",\"backup\":\"$folder/$backup\"}]"
batch app "Refused: build 1.2 was changed after it was signed (1.0 stays installed)" \
  "[{\"op\":\"copyBundle\",\"source\":\"$work/build-1.2/$bundle\",\"destination\":\"$folder/$bundle\"}]"
batch app "Refused: a source outside the temporary area" \
  "[{\"op\":\"copyBundle\",\"source\":\"/etc\",\"destination\":\"$folder/$bundle\"}]"
batch shell "Refused: the same client started from a shell, not by the manager application" \
  "[{\"op\":\"removeBundle\",\"path\":\"$folder/$bundle\"}]"
batch app "Remove everything" \
  "[{\"op\":\"removeBundle\",\"path\":\"$folder/$bundle\"},{\"op\":\"removeBundle\",\"path\":\"$folder/$backup\"}]"

call app "Kick: the daemon ends (the service manager starts it again on the next call)" kick
daemon_status=0
wait "$daemon" || daemon_status=$?
trap - EXIT
echo "   daemon exit status: $daemon_status"
rm -rf "$work"
