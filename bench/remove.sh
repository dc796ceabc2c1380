#!/usr/bin/env bash
# Removal benchmark: removeBundle of a 100,000-entry bundle through the real
# helper (zelkakiv-helper --standalone-batch), side by side with rm -rf of an
# identical tree on the same volume, in the root sandbox. Each round times one
# of each, in alternating order, on fresh copies of one template; it prints
# every pair, the medians and the median of the pairs' ratios, and exits
# non-zero when that median ratio is above 1.0.
# Usage: bench/remove.sh [BUILD_DIR] [ROUNDS] [DIRECTORIES] [FILES_PER_DIRECTORY]
#        (default: build, 9 rounds, 1,000 directories of 99 files)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
rounds=${2:-9}
directories=${3:-1000}
files=${4:-99}

if [ "${ZELKAKIV_SANDBOX:-}" != 1 ]; then
  ninja -C "$build" zelkakiv-helper zelkakiv-sandbox >/dev/null
  exec "$build/bin/zelkakiv-sandbox" -- "$here/bench/remove.sh" "$build" "$rounds" "$directories" "$files"
fi

folder="/Library/Audio/Plug-Ins/VST3"
bundle="ZelKa Bench.vst3"
template=/private/var/db/zk-remove-template
mkdir -p "$folder" "$template/Contents/MacOS"
echo "building the template: $directories directories of $files files ..."
for ((d = 0; d < directories; d++)); do
  mkdir -p "$template/Contents/Resources/group$d"
done
(cd "$template/Contents/Resources" && for g in group*; do
  (cd "$g" && eval "touch file{1..$files}")
done)
entries=$(find "$template" -mindepth 1 | wc -l)
echo "$entries entries"

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }

time_helper() {
  cp -a "$template" "$folder/$bundle"
  sync
  local start end
  start=$(now)
  printf '[{"op":"removeBundle","path":"%s/%s"}]' "$folder" "$bundle" | "$build/bin/zelkakiv-helper" --standalone-batch
  end=$(now)
  [ ! -e "$folder/$bundle" ] || { echo "the helper left the bundle behind" >&2; exit 2; }
  echo $((end - start))
}

time_rm() {
  cp -a "$template" "$folder/zk-remove-copy"
  sync
  local start end
  start=$(now)
  rm -rf "$folder/zk-remove-copy"
  end=$(now)
  echo $((end - start))
}

helper_times=()
rm_times=()
ratios=()
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    h=$(time_helper)
    r=$(time_rm)
  else
    r=$(time_rm)
    h=$(time_helper)
  fi
  helper_times+=("$h")
  rm_times+=("$r")
  ratio=$(awk -v a="$h" -v b="$r" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  printf 'round %d: removeBundle %s s   rm -rf %s s   ratio %s\n' "$round" "$(seconds "$h")" "$(seconds "$r")" "$ratio"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%d entries, %d paired rounds\n' "$entries" "$rounds"
printf 'removeBundle (helper process, standalone batch): median %s s\n' "$(seconds "$(median "${helper_times[@]}")")"
printf 'rm -rf:                                          median %s s\n' "$(seconds "$(median "${rm_times[@]}")")"
ratio=$(median "${ratios[@]}")
printf 'median ratio removeBundle / rm -rf: %s\n' "$ratio"
awk -v r="$ratio" 'BEGIN { exit (r <= 1.0) ? 0 : 1 }'
