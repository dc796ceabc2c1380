#!/bin/sh
# Bundle verification benchmark: verifies a signed 1 GiB, 2,000-file bundle with
# the helper's verifyBundle, side by side with sha256sum over the same files
# (two parallel processes, one per core), both from a warm page cache; best of
# three runs each. Exits non-zero when verification is slower than sha256sum.
# Usage: bench/verify_bundle.sh [BUILD_DIR] [TOTAL_MIB] [FILES]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
mib=${2:-1024}
files=${3:-2000}
ninja -C "$build" zelkakiv-codesign zelkakiv-verify-bench >/dev/null

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zk-verify-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
bundle=$tmp/Bench.vst3
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
cat > "$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.zelkaaudio.bench</string>
<key>CFBundleExecutable</key><string>Bench</string>
</dict></plist>
PLIST

echo "creating $files files, $mib MiB in all, in $tmp ..."
bytes=$((mib * 1024 * 1024))
piece=$(( (bytes + files - 1) / files ))
head -c "$bytes" /dev/urandom | split -b "$piece" -a 5 - "$tmp/part."
# Spread the pieces over 40 directories, two levels deep, like real resources.
i=0
for f in "$tmp"/part.*; do
  d="$bundle/Contents/Resources/group$((i % 8))/set$((i % 40))"
  [ -d "$d" ] || mkdir -p "$d"
  mv "$f" "$d/file$i.bin"
  i=$((i + 1))
done
mv "$bundle/Contents/Resources/group0/set0/file0.bin" "$bundle/Contents/MacOS/Bench"
count=$(find "$bundle" -type f | wc -l)

"$build/bin/zelkakiv-codesign" sign --key "$build/pki/maker-app.key" --cert "$build/pki/maker-app.pem" "$bundle" >/dev/null
find "$bundle" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache for both

now() { date +%s.%N; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "" || a + 0 < b + 0) print a; else print b }'; }
best_verify=
best_sum=
for round in 1 2 3; do
  v=$("$build/bin/zelkakiv-verify-bench" "$bundle")
  start=$(now)
  find "$bundle" -type f -print0 | xargs -0 -P 2 -n $(( (count + 1) / 2 )) sha256sum >/dev/null
  s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
  best_verify=$(best "$v" "$best_verify")
  best_sum=$(best "$s" "$best_sum")
  printf 'round %d: verifyBundle %.3f s   sha256sum -P2 %.3f s\n' "$round" "$v" "$s"
done

printf '%d files, %d MiB\n' "$count" "$mib"
printf 'verifyBundle (signature, every entry, SHA-256 of every file): %.3f s\n' "$best_verify"
printf 'sha256sum, 2 parallel processes:                              %.3f s\n' "$best_sum"
awk -v v="$best_verify" -v s="$best_sum" 'BEGIN {
  printf "ratio verifyBundle / sha256sum: %.2f\n", v / s
  exit (v <= s) ? 0 : 1
}'
