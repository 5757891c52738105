#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# They are built in FUZZ_BUILD, a folder configured with VESKLER_FUZZ (the
# test command's AddressSanitizer build is one), or else in build-fuzz/, made
# here with the fuzz targets alone. Together they run FUZZ_SECONDS (default
# 60), shared among the targets, at least 6 s each. JOBS targets (default: the number of cores) run at
# once, each on one core, so every target gets its whole time however many
# run beside it. The seed corpora in the tree are read, never written: new
# inputs go to a temporary folder. A target that finds a failure stops the
# script with its report and the crashing input.
set -euo pipefail
cd "$(dirname "$0")/.."

total=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}

build=${FUZZ_BUILD:-build-fuzz}
if ! grep -qx 'VESKLER_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKLER_FUZZ=ON \
    -DVESKLER_BUILD_TESTS=OFF -DVESKLER_BUILD_BENCHMARKS=OFF -DVESKLER_WERROR=ON
fi
cmake --build "$build" -j "$jobs" --target fuzzers

mapfile -t fuzzers < "$build/fuzzers.txt"
[ ${#fuzzers[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
each=$(( total / ${#fuzzers[@]} ))
[ "$each" -ge 6 ] || each=6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fuzz BINARY DICT CORPUS: one target, its output in $work/NAME.log and its
# exit status in $work/NAME.status.
fuzz() {
  local binary=$1 dict=$2 corpus=$3 name status=0
  name=$(basename "$binary")
  mkdir -p "$work/$name"
  "$binary" -max_total_time="$each" -dict="$dict" -artifact_prefix="$work/$name-" -print_final_stats=1 \
    "$work/$name" "$corpus" > "$work/$name.log" 2>&1 || status=$?
  echo "$status" > "$work/$name.status"
}

running=0
for line in "${fuzzers[@]}"; do
  read -r binary dict corpus <<<"$line"
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz "$binary" "$dict" "$corpus" &
  running=$((running + 1))
done
wait

# The reports in the order of fuzzers.txt; the first failure ends the script.
for line in "${fuzzers[@]}"; do
  read -r binary _ <<<"$line"
  name=$(basename "$binary")
  echo "Fuzzing $name for $each s"
  tail -n 30 "$work/$name.log"
  if [ "$(cat "$work/$name.status")" != 0 ]; then
    echo "$name failed; crashing input:"
    for artifact in "$work/$name"-*; do [ -e "$artifact" ] && od -c "$artifact" | head -n 40; done
    exit 1
  fi
done
