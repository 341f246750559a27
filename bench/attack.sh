#!/usr/bin/env bash
# Attack run: builds attack_load and framechat, then for each hostile scenario starts a fresh
# headless framechat on a free loopback port, runs the scenario against it while logins are
# timed every 10 ms on fresh connections, and stops it. Prints one table: the server's peak RSS,
# the CPU seconds it used during the scenario and the login latencies, next to the targets.
#
# Scenarios (see bench/attack_load.cpp): amplify, slowread, and streamfill twice under a limit of
# 512 descriptors with no share per address: once holding the streams the server ends until the
# round is over, once closing each as soon as the server ends it (as a browser does); postflood,
# FLOOD_STREAMS (2000) streams read at once while FLOOD_POSTERS (16) post as fast as answered,
# with no limit on posts (the flood of a large room, or of many addresses).
#
# Settings (environment): BUILD_DIR (default: build), DURATION (seconds per scenario, 10),
# SCENARIOS (default: "amplify slowread streamfill streamfill-closing postflood"), NOFILE (512),
# FLOOD_STREAMS (2000), FLOOD_POSTERS (16).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
duration=${DURATION:-10}
scenarios=${SCENARIOS:-"amplify slowread streamfill streamfill-closing postflood"}
nofile=${NOFILE:-512}
flood_streams=${FLOOD_STREAMS:-2000}
flood_posters=${FLOOD_POSTERS:-16}
# The room a scenario needs is set up from 127.0.0.1 alone, thousands of people at once.
entry=(--registrations-per-minute 0 --names-per-address 0)
rss_target_mib=256
p99_target_ms=50

build_targets framechat attack_load

echo "machine: $(nproc) cores, $(uname -r); ${duration}s per scenario"
declare -a rows=() notes=()
for scenario in $scenarios; do
  extra=()
  case "$scenario" in
    amplify|slowread) start_server env -- "${entry[@]}" ;;
    streamfill) start_server prlimit --nofile="$nofile:$nofile" -- --max-per-address 0 "${entry[@]}" ;;
    streamfill-closing)
      start_server prlimit --nofile="$nofile:$nofile" -- --max-per-address 0 "${entry[@]}"
      extra=(--close-ended 1) ;;
    postflood)
      start_server env -- --max-per-address 0 --post-rate 0 --address-post-rate 0 "${entry[@]}"
      extra=(--streams "$flood_streams" --readers "$flood_posters") ;;
    *) echo "unknown scenario: $scenario" >&2; exit 2 ;;
  esac
  echo "== $scenario (framechat pid $server_pid, port $server_port)"
  run_tool attack_load --port "$server_port" --pid "$server_pid" --seconds "$duration" \
    --scenario "${scenario%-closing}" "${extra[@]}"
  out=$(<"$tmp/out")
  grep -v '^result' <<<"$out"
  # The server's own complaints (refusals, reserve reached), counted by kind.
  grep -v '^framechat: \(listening\|open http\)' "$tmp/stderr" | sort | uniq -c | sed 's/^/  server said: /' || true
  line=$(grep '^result' <<<"$out")
  rows+=("$scenario$(cut -f3-10 <<<"$line" | sed 's/^/\t/')")
  notes+=("$scenario: $(cut -f11- <<<"$line")")
  stop_server
done

echo
echo "Peak RSS is the server's VmHWM (target: under $rss_target_mib MiB); CPU is its user+system"
echo "time during the scenario; logins are /login.html every 10 ms on fresh connections, timed"
echo "to the server's close (target: p99 within $p99_target_ms ms; a login over 2 s counts as timed out)."
row='%-19s %9s %6s %7s %8s %8s %9s %7s %9s  %s\n'
printf "$row" scenario peak_MiB cpu_s logins p50_ms p99_ms max_ms failed timed_out targets
for r in "${rows[@]}"; do
  IFS=$'\t' read -r -a c <<<"$r"
  verdict=$(awk -v rss="${c[1]}" -v p99="${c[5]}" -v f="${c[7]}" -v t="${c[8]}" \
                -v rt="$rss_target_mib" -v pt="$p99_target_ms" 'BEGIN {
    printf "%s %s", (rss < rt ? "rss ok" : "RSS OVER"), (p99 <= pt && f + t == 0 ? "logins ok" : "LOGINS MISSED")
  }')
  printf "$row" "${c[@]:0:9}" "$verdict"
done
echo
printf '%s\n' "${notes[@]}"
