#!/usr/bin/env bash
# Many names from one address: builds flood_load and framechat, then, in a room of ROOM people
# who each read a stream, person A holds NAMES names at one loopback address (127.0.0.2) and
# posts under them in turn, back to back on FLOOD_THREADS connections, for DURATION seconds,
# while person B posts every INTERVAL_MS from another address and a third person's stream times
# B's lines. First, as the floor, B posts alone; then the flood against the framechat built in
# BEFORE_BUILD, when set, and against this one, each with its default limits on posting, side by
# side. Every server lets 127.0.0.1 enter the whole room and hold its connections
# (--registrations-per-minute 0 --max-per-address 0, and --names-per-address 0 where it exists).
#
# Settings (environment): BUILD_DIR (default: build), BEFORE_BUILD (none by default), ROOM
# (1000), NAMES (64), FLOOD_THREADS (4), DURATION (10), INTERVAL_MS (200).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
room=${ROOM:-1000}
names=${NAMES:-64}
threads=${FLOOD_THREADS:-4}
duration=${DURATION:-10}
interval_ms=${INTERVAL_MS:-200}
# The room beside A's names, B, B's reader and A's first name.
readers=$(( room - names - 3 ))
(( readers >= 0 )) || { echo "ROOM must be at least NAMES + 3" >&2; exit 2; }
entry=(--registrations-per-minute 0 --max-per-address 0)

build_targets framechat flood_load
check_before_build

measure() {  # LABEL FLOOD(0|1) BUILD [ARGS...]: adds LABEL<TAB>result fields to rows
  local label=$1 flood=$2 dir=$3
  shift 3
  build=$dir start_server -- "$@"
  echo "== $label (framechat pid $server_pid, port $server_port)"
  run_tool flood_load --port "$server_port" --seconds "$duration" --interval-ms "$interval_ms" --flood "$flood" \
    --names "$names" --room "$readers" --flood-from 127.0.0.2 --flood-threads "$threads"
  stop_server
  grep -v '^result' "$tmp/out" || true
  local l
  while IFS= read -r l; do rows+=("$label	$l"); done < <(grep '^result' "$tmp/out" | cut -f2-)
}

echo "machine: $(nproc) cores, $(uname -r); a room of $room, A with $names names on $threads connections," \
  "${duration}s, B every ${interval_ms} ms"
rows=()
measure floor 0 "$build" "${entry[@]}" --names-per-address 0
[ -z "$before_build" ] || measure before 1 "$before_build" "${entry[@]}"
measure after 1 "$build" "${entry[@]}" --names-per-address 0

echo
echo "A posts under its names in turn, back to back; B posts every $interval_ms ms from another address."
echo "B latency: from just before B's post was sent to its line read on the third person's stream."
echo "reader_KB/s: what each of the room's other readers received a second. limited: answered 429."
echo "floor: B alone; before and after: each build's default limits on posting."
row='%-8s %9s %10s %8s %9s %10s %7s %8s %8s %8s %12s\n'
printf "$row" server A_posted A_limited A_lines B_posted B_limited B_lost B_p50_ms B_p99_ms B_max_ms reader_KB/s
for r in "${rows[@]}"; do
  IFS=$'\t' read -r -a c <<<"$r"
  printf "$row" "${c[@]}"
done
