#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each of them for
# SECONDS seconds on a fresh corpus. Prints, per target, how long it ran and how many inputs it
# tried; exits non-zero when any target reports a finding (a failed property, a crash, a
# sanitizer report, a leak, a slow input or running out of memory). Not part of the normal tests.
#
#   tests/fuzz/run-fuzzers.sh 60
set -euo pipefail

seconds=${1:-}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
slow_input_seconds=10

# clang brings libFuzzer.
"$root/install-deps.sh" --fuzz

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DFRAMECHAT_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

targets=("$build"/fuzz_*)
[ -x "${targets[0]}" ] || { echo "no fuzz targets were built in $build" >&2; exit 1; }

status=0
for target in "${targets[@]}"; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name=$(basename "$target")
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  log=$build/logs/$name.log
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$build/logs"

  started=$(date +%s)
  set +e
  "$target" -max_total_time="$seconds" -timeout="$slow_input_seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1
  rc=$?
  set -e
  ran=$(( $(date +%s) - started ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)

  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    status=1
    echo "$name: FINDING after ${ran} s (exit $rc); input in ${artifacts#"$root"/}, log in ${log#"$root"/}"
    grep -E '^(finding:|==[0-9]+==ERROR|SUMMARY)' "$log" | head -5 | sed 's/^/  /'
  else
    echo "$name: ok, ran ${ran} s, ${runs:-?} executions"
  fi
done
exit $status
