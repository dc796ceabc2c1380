#!/usr/bin/env bash
# Runs inside zelkakiv-sandbox (root, fresh root file system). $1 = build tree.
# Signs two builds of a sample plug-in with the development identity and drives
# the real helper through a whole life cycle: install, swap in a new build while
# keeping a backup, restore the backup, remove everything.
set -euo pipefail
build=$1
helper="$build/bin/zelkakiv-helper"
codesign="$build/bin/zelkakiv-codesign"
pki="$build/pki"
work=/private/tmp/kiv-demo
folder="/Library/Audio/Plug-Ins/VST3"
bundle="ZelKa Reverb.vst3"
backup="$bundle.zelka-backup-20250101"

# make_bundle DIR BUILD: a small plug-in bundle, signed as the maker.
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
  "$codesign" sign --key "$pki/maker-app.key" --cert "$pki/maker-app.pem" "$1"
}

# batch TITLE JSON: runs one standalone batch and shows the plug-in folder.
batch() {
  echo
  echo "== $1"
  echo "   $2"
  local status=0
  printf '%s' "$2" | "$helper" --standalone-batch 2>"$work/stderr" || status=$?
  sed 's/^/   helper says: /' "$work/stderr"
  echo "   helper exit status: $status"
  echo "   $folder:"
  if [ -d "$folder" ]; then
    (cd "$folder" && find . -mindepth 1 \( -name _CodeSignature -prune \) -o -print | sort |
      while read -r entry; do
        if [ -f "$entry" ] && [ "${entry##*/}" = build.txt ]; then
          echo "     $entry  ($(cat "$entry"))"
        else
          echo "     $entry"
        fi
      done)
  else
    echo "     (no folder)"
  fi
  local left
  left=$(find /private/var/db -maxdepth 1 -name '.zelkakiv-helper.*' | wc -l)
  echo "   staging directories left: $left"
}

mkdir -p "$work"
make_bundle "$work/build-1.0/$bundle" 1.0
make_bundle "$work/build-1.1/$bundle" 1.1
# A signed build whose payload was changed after signing.
make_bundle "$work/build-1.2/$bundle" 1.2
printf 'sample plug-in code, build 1.2, patched after signing\n' >"$work/build-1.2/$bundle/Contents/MacOS/ZelKa Reverb"

batch "Install build 1.0 (the plug-in folder is created)" \
  "[{\"op\":\"copyBundle\",\"source\":\"$work/build-1.0/$bundle\",\"destination\":\"$folder/$bundle\"}]"
batch "Swap in build 1.1, keeping 1.0 as a backup" \
  "[{\"op\":\"swapBundle\",\"source\":\"$work/build-1.1/$bundle\",\"destination\":\"$folder/$bundle\",\"backup\":\"$folder/$backup\"}]"
batch "Restore the backup (1.0 goes back in place)" \
  "[{\"op\":\"restoreBundle\",\"destination\":\"$folder/$bundle\",\"backup\":\"$folder/$backup\"}]"
batch "A refused request: build 1.2 was changed after it was signed (1.0 stays installed)" \
  "[{\"op\":\"copyBundle\",\"source\":\"$work/build-1.2/$bundle\",\"destination\":\"$folder/$bundle\"}]"
batch "A refused request: a bundle outside the temporary area" \
  "[{\"op\":\"copyBundle\",\"source\":\"/etc\",\"destination\":\"$folder/$bundle\"}]"
batch "Remove everything" \
  "[{\"op\":\"removeBundle\",\"path\":\"$folder/$bundle\"},{\"op\":\"removeBundle\",\"path\":\"$folder/$backup\"}]"
rm -rf "$work"
