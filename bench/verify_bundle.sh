#!/bin/sh
# Bundle verification benchmark: verifies a signed bundle (default 1 GiB in
# 2,000 files) with the helper's verifyBundle, side by side with sha256sum over
# the same files (two parallel processes, one per core), both from a warm page
# cache, in alternating rounds. Prints every pair, the medians and the median of
# the pairs' ratios; exits non-zero when verification is slower than sha256sum.
# Each round also times zelkakiv-verify-floor, which does only the four system
# calls per file that verification cannot do without, and hashes, on two
# threads: the floor under any verification on this machine.
# Usage: bench/verify_bundle.sh [BUILD_DIR] [TOTAL_MIB] [FILES] [ROUNDS]
#        (default: build, 1024 MiB, 2000 files, 5 rounds)
#   e.g. bench/verify_bundle.sh build 40 20000   (20,000 small files)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
mib=${2:-1024}
files=${3:-2000}
rounds=${4:-5}
ninja -C "$build" zelkakiv-codesign zelkakiv-verify-bench zelkakiv-verify-floor >/dev/null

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
head -c "$bytes" /dev/urandom | split -b "$piece" -a 6 - "$tmp/part."
# Spread the pieces over 40 directories, two levels deep, like real resources.
python3 - "$tmp" "$bundle" <<'PY'
import os, sys
tmp, bundle = sys.argv[1], sys.argv[2]
parts = sorted(p for p in os.listdir(tmp) if p.startswith("part."))
for i, name in enumerate(parts):
    d = f"{bundle}/Contents/Resources/group{i % 8}/set{i % 40}"
    os.makedirs(d, exist_ok=True)
    os.rename(f"{tmp}/{name}", f"{d}/file{i}.bin")
os.rename(f"{bundle}/Contents/Resources/group0/set0/file0.bin", f"{bundle}/Contents/MacOS/Bench")
PY
find "$bundle" -type f -print0 > "$tmp/files"
count=$(find "$bundle" -type f | wc -l)

"$build/bin/zelkakiv-codesign" sign --key "$build/pki/maker-app.key" --cert "$build/pki/maker-app.pem" "$bundle" >/dev/null
xargs -0 cat < "$tmp/files" >/dev/null  # warm the page cache for both

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
verify_times=
sum_times=
floor_times=
ratios=
floor_ratios=
for round in $(seq "$rounds"); do
  start=$(now)
  "$build/bin/zelkakiv-verify-bench" "$bundle" >/dev/null
  v=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
  start=$(now)
  xargs -0 -P 2 -n $(( (count + 1) / 2 )) sha256sum < "$tmp/files" >/dev/null
  s=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
  start=$(now)
  "$build/bin/zelkakiv-verify-floor" "$tmp/files"
  f=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
  r=$(awk -v a="$v" -v b="$s" 'BEGIN { printf "%.3f", a / b }')
  fr=$(awk -v a="$f" -v b="$s" 'BEGIN { printf "%.3f", a / b }')
  verify_times="$verify_times $v"
  sum_times="$sum_times $s"
  floor_times="$floor_times $f"
  ratios="$ratios $r"
  floor_ratios="$floor_ratios $fr"
  printf 'round %d: verifyBundle %s s   sha256sum -P2 %s s   ratio %s   (floor %s s, ratio %s)\n' \
    "$round" "$v" "$s" "$r" "$f" "$fr"
done

# shellcheck disable=SC2086
{
  printf '%d files, %d MiB, %d paired rounds (each a whole process, start included)\n' "$count" "$mib" "$rounds"
  printf 'verifyBundle (signature, every entry, SHA-256 of every file): median %s s\n' "$(median $verify_times)"
  printf 'sha256sum, 2 parallel processes:                              median %s s\n' "$(median $sum_times)"
  printf 'floor (openat, fstat, read, close, SHA-256; nothing checked):  median %s s\n' "$(median $floor_times)"
  printf 'median ratio floor / sha256sum: %s\n' "$(median $floor_ratios)"
  ratio=$(median $ratios)
}
printf 'median ratio verifyBundle / sha256sum: %s\n' "$ratio"
awk -v r="$ratio" 'BEGIN { exit (r <= 1.0) ? 0 : 1 }'
