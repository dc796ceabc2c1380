#!/usr/bin/env bash
# Runs inside the booted Debian of tests/system/system_test.sh, as the oneshot
# unit zk-system-test.service, once per boot (/zk-test/phase says which).
# Writes "ok: STEP" or "FAIL: STEP: WHY" per step to /zk-test/results, and
# "phase N done" at the end, then reboots (phase 1) or powers off (phase 2).
# Everything the programs print goes to /zk-test/inside.log, apt's output to
# /zk-test/apt.log.
set -uo pipefail
t=/zk-test
results=$t/results
phase=$(cat $t/phase)
client=/usr/bin/zelkakiv-xpc-client
codesign=/usr/bin/zelkakiv-codesign
manager=/usr/local/lib/zk-test/zk-manager-app
service=com.zelkaaudio.kiv.helper.service
socket=com.zelkaaudio.kiv.helper.socket
folder="/Library/Audio/Plug-Ins/VST3"
bundle="ZelKa Reverb.vst3"
dest="$folder/$bundle"
backup="$folder/$bundle.zelka-backup-20250101"
work=/private/tmp/zk-system-test
user=zkuser
admin=zkadmin

finish() {
  if [ "$phase" = 1 ]; then
    echo 2 >$t/phase
    systemctl --no-block reboot
  else
    systemctl --no-block poweroff
  fi
  exit 0
}
fail() {
  echo "FAIL: $1: $2" >>"$results"
  finish
}
ok() { echo "ok: $1" >>"$results"; }
# expect TITLE EXPECTED ACTUAL
expect() {
  [ "$2" = "$3" ] || fail "$1" "expected \"$2\", got \"$3\""
}
log() { printf '== %s\n' "$*"; }

# as NAME COMMAND...: as the user NAME with its groups, in a clean
# environment (the helper refuses a client started with loader variables).
as() {
  local name=$1
  shift
  env -i PATH=/usr/bin:/bin setpriv --reuid="$name" --regid="$name" --init-groups -- "$@"
}
# app ARGUMENT...: the manager application, as the user, runs the client.
# Its standard output is the client's; the client's diagnostics and the
# manager's "child <pid>" go to the log.
app() { as "$user" "$manager" "$client" "$@" 2>>$t/inside.log; }

main_pid() { systemctl show --property=MainPID --value "$service"; }
wait_inactive() {
  for _ in $(seq 200); do
    [ "$(systemctl is-active "$service")" != active ] && return 0
    sleep 0.1
  done
  return 1
}
# The unit's journal, one field per line (journald may still hold the
# latest entries: it is asked to write them first).
unit_journal() {
  journalctl --sync 2>/dev/null || true
  journalctl -u "$service" -o verbose --no-pager
}

# make_bundle DIR BUILD [SIZE]: a plug-in bundle signed as the maker, owned by
# the user, as if the manager application had downloaded it. SIZE adds a
# resource of that many MiB, which makes copying and checking it take a while.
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
  printf 'plug-in code, build %s\n' "$2" >"$1/Contents/MacOS/ZelKa Reverb"
  chmod 0755 "$1/Contents/MacOS/ZelKa Reverb"
  printf 'build %s\n' "$2" >"$1/Contents/Resources/build.txt"
  if [ -n "${3:-}" ]; then
    head -c "${3}M" /dev/zero >"$1/Contents/Resources/samples.bin"
  fi
  "$codesign" sign --key $t/maker-app.key --cert $t/maker-app.pem "$1" >/dev/null || return 1
  chown -R "$user:$user" "$1"
}
build_of() { cat "$1/Contents/Resources/build.txt" 2>/dev/null || echo absent; }
staging_left() { find /private/var/db -maxdepth 1 -name '.zelkakiv-helper.*' | wc -l; }
# batch TITLE JSON: the manager application sends a batch file of the user's.
batch() {
  local file
  file=$(mktemp "$work/batch.XXXXXX")
  printf '%s\n' "$2" >"$file"
  chown "$user:$user" "$file"
  app batch "$file" || fail "$1" "the batch failed (status $?)"
}

# The file system as seen for leftovers: every entry with its type, mode and
# owners, apart from what changes by itself (logs, caches, the package
# database, systemd's state) and what the test makes.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
       -o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \
       -o -path /var/lib/systemd -o -path /var/lib/polkit-1 -o -path /zk-test -o -path /private/tmp \
       -o -path /usr/local/lib/zk-test -o -path /etc/resolv.conf -o -path /etc/localtime \
       -o -path /etc/ld.so.cache -o -path /etc/group -o -path /etc/gshadow -o -path /etc/group- \
       -o -path /etc/gshadow- \) -prune -o -printf '%p %y %m %u %g\n' | LC_ALL=C sort
}

exec >>$t/inside.log 2>&1
log "phase $phase"

if [ "$phase" = 1 ]; then
  # --- setting up ------------------------------------------------------------
  useradd -M -u 1000 "$user" && useradd -M -u 1001 "$admin" || fail "test users" "useradd failed"
  # The input area, as the helper's manual page tells an administrator.
  echo 'd /private/tmp 1777 root root 10d' >/etc/tmpfiles.d/private-tmp.conf
  systemd-tmpfiles --create private-tmp.conf || fail "input area" "systemd-tmpfiles failed"
  snapshot >$t/before
  cp /etc/group $t/group-before

  # --- installation ------------------------------------------------------------
  log "apt install"
  DEBIAN_FRONTEND=noninteractive apt-get install -y $t/zelkakiv.deb >>$t/apt.log 2>&1 ||
    fail "apt install" "apt-get failed (see $t/apt.log)"
  dpkg -L zelkakiv >$t/files
  group=$(stat -c %G $client)
  expect "client set-group-ID to the exec group" "2755 root zelkakiv-exec" "$(stat -c '%a %U' $client) $group"
  ok "apt installs the package; the client is set-group-ID to $group"
  install -d -m 0755 "$(dirname $manager)"
  install -o root -g "$group" -m 2755 $t/zk-manager-app $manager

  # --- registration through polkit ---------------------------------------------
  expect "status before registration" notRegistered "$(as $user $client status)"
  as $user $client register
  expect "register by an ordinary user is refused" 5 "$?"
  expect "status after a refused register" notRegistered "$(as $user $client status)"
  ok "an ordinary user's register is refused by polkit"
  expect "register by the administrator" enabled "$(as $admin $client register)"
  expect "status after register" enabled "$(as $user $client status)"
  expect "socket listening" active "$(systemctl is-active $socket)"
  ok "the administrator's register is approved by polkit; status enabled"

  # --- use under socket activation ----------------------------------------------
  mkdir -p "$work" && chown "$user:$user" "$work"
  expect "ping" "ZelKaKivHelper alive" "$(app ping)"
  expect "version" "2.0.13" "$(app version)"
  expect "daemon started by the socket" active "$(systemctl is-active $service)"
  ok "ping and version start the daemon through its socket"
  # As the daemon tests start it: a session of its own (its own share of the
  # processor where the kernel shares it by session), and its bulk threads
  # (two decoding large requests, one running operations) below the others.
  pid=$(main_pid)
  expect "daemon's session" "$pid" "$(awk '{print $6}' /proc/"$pid"/stat)"
  expect "daemon's threads' nice values: main, and how many at 10" "0 3" \
    "$(awk '{print $19}' /proc/"$pid"/stat) $(cat /proc/"$pid"/task/*/stat | awk '$19 == 10' | wc -l)"
  ok "the daemon runs in a session of its own, its bulk threads at a lower priority"

  make_bundle "$work/1.0/$bundle" 1.0 && make_bundle "$work/1.1/$bundle" 1.1 || fail "bundles" "signing failed"
  batch "copy, swap, restore" "[
    {\"op\":\"copyBundle\",\"source\":\"$work/1.0/$bundle\",\"destination\":\"$dest\"},
    {\"op\":\"swapBundle\",\"source\":\"$work/1.1/$bundle\",\"destination\":\"$dest\",\"backup\":\"$backup\"},
    {\"op\":\"restoreBundle\",\"destination\":\"$dest\",\"backup\":\"$backup\"}]"
  expect "installed after restore" "build 1.0" "$(build_of "$dest")"
  expect "backup used up by restore" absent "$(build_of "$backup")"
  expect "installed bundle's owner" root "$(stat -c %U "$dest")"
  batch "remove" "[{\"op\":\"removeBundle\",\"path\":\"$dest\"}]"
  expect "folder after remove" "" "$(ls -A "$folder")"
  expect "staging directories left" 0 "$(staging_left)"
  ok "a batch copies, swaps, restores and removes a signed bundle"

  first=$(main_pid)
  expect "kick" ok "$(app kick)"
  wait_inactive || fail "kick" "the daemon still runs"
  expect "ping after kick" "ZelKaKivHelper alive" "$(app ping)"
  [ "$(main_pid)" != "$first" ] && [ "$(main_pid)" != 0 ] || fail "kick" "no new daemon after kick"
  ok "kick ends the daemon; the next call starts it again"

  # --- a refused peer -------------------------------------------------------------
  as $user cp $client /tmp/zk-copied-client
  as $user /tmp/zk-copied-client ping
  expect "a copy of the client is refused" 3 "$?"
  entry=$(unit_journal | grep -A20 'MESSAGE=Rejected XPC peer signature')
  for field in PRIORITY=3 SYSLOG_IDENTIFIER=com.zelkaaudio.kiv.helper ZELKAKIV_SUBSYSTEM=com.zelkaaudio.kiv.helper \
               ZELKAKIV_CATEGORY=main; do
    grep -q "^ *$field\$" <<<"$entry" || fail "refused peer's journal entry" "no $field in: $entry"
  done
  ok "a refused peer's entry is in journalctl -u $service"

  # --- killed during a long batch, recovered at the next start -----------------------
  make_bundle "$work/big/$bundle" 1.0 256 || fail "large bundle" "signing failed"
  batch "install the large build" "[{\"op\":\"copyBundle\",\"source\":\"$work/big/$bundle\",\"destination\":\"$dest\"}]"
  # restoreBundle takes the backup into staging, then copies and checks all
  # of it (seconds for this size): the daemon is stopped as soon as the backup
  # has left the folder, so the kill lands while it is out. A machine so
  # loaded that this shell did not run for the whole copy and check sees the
  # restore finished; then it is set up and tried again.
  file=$(mktemp "$work/batch.XXXXXX")
  printf '[{"op":"restoreBundle","destination":"%s","backup":"%s"}]\n' "$dest" "$backup" >"$file"
  chown "$user:$user" "$file"
  caught=
  for attempt in 1 2 3 4 5; do
    batch "set up the backup (attempt $attempt)" \
      "[{\"op\":\"swapBundle\",\"source\":\"$work/1.1/$bundle\",\"destination\":\"$dest\",\"backup\":\"$backup\"}]"
    expect "before the kill: installed" "build 1.1" "$(build_of "$dest")"
    expect "before the kill: backup" "build 1.0" "$(build_of "$backup")"
    pid=$(main_pid)
    app batch "$file" >/dev/null &
    batch_pid=$!
    deadline=$((SECONDS + 60))
    while [ -e "$backup" ] && ((SECONDS < deadline)); do :; done
    kill -STOP "$pid"
    if [ ! -e "$backup" ] && [ "$(build_of "$dest")" != "build 1.0" ]; then
      caught=$attempt
      break
    fi
    kill -CONT "$pid"
    wait "$batch_pid" || fail "restore" "the restore that was not caught failed"
    log "the restore finished before it was caught (attempt $attempt)"
  done
  [ -n "$caught" ] || fail "kill during a batch" "the restore was never caught in flight"
  systemctl kill -s KILL $service
  wait "$batch_pid"
  [ "$?" -ne 0 ] || fail "kill during a batch" "the killed batch reported success"
  expect "while the daemon is dead: backup" absent "$(build_of "$backup")"
  for _ in $(seq 100); do [ "$(systemctl is-active $service)" = failed ] && break; sleep 0.1; done
  expect "the service after the kill" "failed signal" \
    "$(systemctl is-active $service) $(systemctl show --property=Result --value $service)"
  unit_journal | grep -q 'status=9/KILL' || fail "kill during a batch" "no journal entry for the kill"
  expect "ping starts the daemon after the kill" "ZelKaKivHelper alive" "$(app ping)"
  # Recovery is the first task of the daemon's queue: a batch runs after it.
  batch "the first batch after the kill" "[{\"op\":\"removeBundle\",\"path\":\"${dest%/*}/ZelKa Missing.vst3\"}]"
  expect "recovered: backup" "build 1.0" "$(build_of "$backup")"
  expect "recovered: installed" "build 1.1" "$(build_of "$dest")"
  expect "recovered: staging directories left" 0 "$(staging_left)"
  if unit_journal | grep -q 'Staging recovery left an item in place'; then
    fail "recovery" "recovery reported an item it left"
  fi
  ok "systemctl kill -s KILL during a batch; the next start gives the backup back (journal: status=9/KILL)"
  batch "clean up" "[{\"op\":\"removeBundle\",\"path\":\"$dest\"},{\"op\":\"removeBundle\",\"path\":\"$backup\"}]"

  # --- an installer package that sets a set-group-ID bit -------------------------------
  install -o $user -g $user -m 0644 $t/zk-tool.pkg "$work/zk-tool.pkg"
  batch "installPkg of a package that installs a set-group-ID program" \
    "[{\"op\":\"installPkg\",\"path\":\"$work/zk-tool.pkg\"}]"
  tool=/usr/local/lib/zk-installer-test
  expect "the installed program" "2755 root staff" "$(stat -c '%a %U %G' $tool/zk-id)"
  expect "the group granted when the installer started it" "$(getent group staff | cut -d: -f3)" \
    "$(cat $tool/started-group)"
  rm -rf $tool
  ok "an installer run by the helper sets a set-group-ID bit and starts the program with its group"

  echo "phase 1 done" >>"$results"
  finish
fi

# --- after the reboot ---------------------------------------------------------------
expect "status after reboot" enabled "$(as $user $client status)"
expect "socket after reboot" active "$(systemctl is-active $socket)"
expect "ping after reboot" "ZelKaKivHelper alive" "$(app ping)"
ok "a reboot keeps the registration"

expect "unregister" notRegistered "$(as $admin $client unregister)"
expect "socket after unregister" inactive "$(systemctl is-active $socket)"
ok "unregister"

rm -rf $manager "$(dirname $manager)" /tmp/zk-copied-client
DEBIAN_FRONTEND=noninteractive apt-get purge -y zelkakiv >>$t/apt.log 2>&1 || fail "apt purge" "apt-get failed"
expect "package state after purge" "" "$(dpkg-query -W -f='${db:Status-Abbrev}' zelkakiv 2>/dev/null)"
while read -r file; do
  [ -d "$file" ] && [ ! -L "$file" ] && continue  # directories shared with other packages
  [ -e "$file" ] || [ -L "$file" ] && fail "apt purge" "$file is left"
done <$t/files
grep -q zelkakiv-xpc-client /var/lib/dpkg/statoverride && fail "apt purge" "the client's mode override is left"
# What the manual page says stays: the plug-in folders, /private/var/db and
# the exec group.
left=$(comm -13 $t/before <(snapshot) | grep -Ev '^(/Library|/Library/Audio|/Library/Audio/Plug-Ins|/Library/Audio/Plug-Ins/VST3|/private/var|/private/var/db) d ')
expect "left after purge" "" "$left"
gone=$(comm -23 $t/before <(snapshot))
expect "gone after purge" "" "$gone"
expect "groups after purge" "$(cat $t/group-before; getent group zelkakiv-exec)" "$(cat /etc/group)"
ok "apt purge leaves only the plug-in folder, /private/var/db and the exec group"

echo "phase 2 done" >>"$results"
finish
