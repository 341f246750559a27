#!/usr/bin/env bash
# Runs the whole suite of one build folder several times over, in copies side by side pinned to
# a few cores, to find the tests that only pass on an idle machine. One line per copy and round
# goes to the summary, naming the tests that failed; the logs stay in the output folder.
#
# Settings (environment): BUILD_DIR (default: build), COPIES (3), ROUNDS (20), CPUS (the cores
# the copies share, for taskset: "0,1"), JOBS (tests each copy runs at once: 2), OUT (the output
# folder; default: stress-output in the build folder).
# The package checks build into one folder of the build tree, so only the first copy runs them.
set -euo pipefail

build=$(realpath "${BUILD_DIR:-build}")
copies=${COPIES:-3}
rounds=${ROUNDS:-20}
cpus=${CPUS:-0,1}
jobs=${JOBS:-2}
out=${OUT:-$build/stress-output}
mkdir -p "$out"
summary=$out/summary.txt
: >"$summary"

for round in $(seq 1 "$rounds"); do
  for copy in $(seq 1 "$copies"); do
    skip=()
    [ "$copy" = 1 ] || skip=(-E '^package[.]')
    taskset -c "$cpus" ctest --test-dir "$build" -j "$jobs" --output-on-failure "${skip[@]}" \
      >"$out/round$round-copy$copy.log" 2>&1 &
  done
  wait || true
  for copy in $(seq 1 "$copies"); do
    log=$out/round$round-copy$copy.log
    if grep -q '^100% tests passed' "$log"; then
      echo "round $round copy $copy: passed"
    else
      echo "round $round copy $copy: FAILED $(grep -E '^[[:space:]]+[0-9]+ - ' "$log" | tr -s ' ' | tr '\n' ';')"
    fi
  done | tee -a "$summary"
done
passed=$(grep -c ': passed$' "$summary" || true)
echo "$passed of $((rounds * copies)) runs passed" | tee -a "$summary"
