#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each of them for SECONDS seconds
# from the seed corpus in tests/fuzz/corpus/<target>/, with a fixed seed (-seed=1), so that a run
# starts where the last one did. What a run adds to the corpus stays in build-fuzz; the seed
# corpus is only read. Prints, per target, how long it ran and how many inputs it tried; exits
# non-zero when any target reports a finding (a failed property, a crash, a sanitizer report, a
# leak, a slow input or running out of memory), naming the input that shows it. CI runs it for
# 30 seconds a target (.ci/run).
#
#   tests/fuzz/run-fuzzers.sh 30 [TARGET...]
set -euo pipefail

seconds=${1:-}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
shift

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
seeds=$root/tests/fuzz/corpus
slow_input_seconds=10

# clang brings libFuzzer.
"$root/install-deps.sh" --fuzz

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DFRAMECHAT_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for dir in "$seeds"/*/; do names+=("$(basename "$dir")"); done
fi

status=0
for name in "${names[@]}"; do
  target=$build/$name
  if [ ! -x "$target" ] || [ ! -d "$seeds/$name" ]; then
    echo "$name: no such target, or no seed corpus in tests/fuzz/corpus/$name" >&2
    status=1
    continue
  fi
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  log=$build/logs/$name.log
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$build/logs"

  started=$(date +%s)
  set +e
  "$target" -seed=1 -max_total_time="$seconds" -timeout="$slow_input_seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds/$name" >"$log" 2>&1
  rc=$?
  set -e
  ran=$(( $(date +%s) - started ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  found=$(ls "$corpus" | wc -l)

  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    status=1
    echo "$name: FINDING after ${ran} s (exit $rc); input in ${artifacts#"$root"/}, log in ${log#"$root"/}"
    grep -E '^(finding:|==[0-9]+==ERROR|SUMMARY)|runtime error' "$log" | head -5 | sed 's/^/  /'
  else
    echo "$name: ok, ran ${ran} s, ${runs:-?} executions, ${found} new inputs"
  fi
done
exit $status
