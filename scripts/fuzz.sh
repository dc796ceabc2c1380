#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each one: first
# over its committed corpus (fuzz/corpus/<target>, crashing inputs of earlier
# findings included), then for SECONDS of fuzzing with its dictionary.
#
#   scripts/fuzz.sh [SECONDS]     the bounded run of the test command (default 15)
#   scripts/fuzz.sh --long [SECONDS] [TARGET]...
#                                 the long campaign (default 3600 s per target, on
#                                 every core), keeping what it learns in
#                                 build-fuzz/campaign/<target>
#
# New inputs of a bounded run go to a scratch directory and are thrown away; a
# finding is left as build-fuzz/findings/<target>-crash-… and the script fails.
# Keep each crashing input in fuzz/corpus/<target>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
long=0
if [ "${1:-}" = "--long" ]; then long=1; shift; fi
seconds=${1:-$([ $long = 1 ] && echo 3600 || echo 15)}
shift $(($# > 0 ? 1 : 0)) || true
build=$root/build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DZELKAKIV_FUZZ=ON -DZELKAKIV_BUILD_TESTS=OFF -DZELKAKIV_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
mkdir -p "$build/findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  program="$build/fuzz/$target"
  corpus="$root/fuzz/corpus/$target"
  options=(-dict="$root/fuzz/dict/$target.dict" -artifact_prefix="$build/findings/$target-" -max_len=65536
           -timeout=10 -rss_limit_mb=2048 -print_final_stats=0)
  echo "== $target: the corpus"
  "$program" "${options[@]}" "$corpus"/* >"$build/findings/$target.corpus.log" 2>&1 ||
    { tail -40 "$build/findings/$target.corpus.log"; exit 1; }
  if [ $long = 1 ]; then
    work="$build/campaign/$target"
    mkdir -p "$work"
    echo "== $target: $seconds s on $(nproc) workers, learning into $work"
    # Parallel jobs write their logs (fuzz-<n>.log) into the current directory.
    (cd "$work/.." && "$program" "${options[@]}" -max_total_time="$seconds" -jobs="$(nproc)" -workers="$(nproc)" \
                          "$work" "$corpus")
  else
    work=$(mktemp -d)
    echo "== $target: $seconds s"
    "$program" "${options[@]}" -max_total_time="$seconds" "$work" "$corpus" >"$build/findings/$target.log" 2>&1 ||
      { tail -60 "$build/findings/$target.log"; rm -rf "$work"; exit 1; }
    rm -rf "$work"
  fi
done
echo "fuzzing: no findings"
