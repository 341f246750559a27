#!/usr/bin/env bash
# A flood's effect on another person: builds flood_load and framechat, then starts a fresh
# headless framechat with the posting limits (POST_RATE, POST_BURST) and runs flood_load against
# it: person A posts back to back for DURATION seconds while person B posts every INTERVAL_MS,
# and a third person's stream times B's lines. First, as the floor, B posts alone to a server
# without limits. With BEFORE_BUILD set, a framechat built there runs the flood too, side by
# side, with no settings (it may know none of the limits).
#
# Settings (environment): BUILD_DIR (default: build), BEFORE_BUILD (a build folder of an earlier
# framechat; none by default), DURATION (5), INTERVAL_MS (100), POST_RATE (5), POST_BURST (10).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
duration=${DURATION:-5}
interval_ms=${INTERVAL_MS:-100}
post_rate=${POST_RATE:-5}
post_burst=${POST_BURST:-10}

build_targets framechat flood_load
check_before_build

measure() {  # LABEL FLOOD(0|1) BUILD [ARGS...]: adds LABEL<TAB>result fields to rows
  local label=$1 flood=$2 dir=$3
  shift 3
  build=$dir start_server -- "$@"
  echo "== $label (framechat pid $server_pid, port $server_port)"
  run_tool flood_load --port "$server_port" --seconds "$duration" --interval-ms "$interval_ms" --flood "$flood"
  stop_server
  grep -v '^result' "$tmp/out" || true
  local l
  while IFS= read -r l; do rows+=("$label	$l"); done < <(grep '^result' "$tmp/out" | cut -f2-)
}

echo "machine: $(nproc) cores, $(uname -r); ${duration}s, B every ${interval_ms} ms"
rows=()
measure floor 0 "$build" --post-rate 0 --address-post-rate 0
[ -z "$before_build" ] || measure before 1 "$before_build"
measure after 1 "$build" --post-rate "$post_rate" --post-burst "$post_burst" --address-post-rate 0

echo
echo "A posts back to back; B posts every $interval_ms ms. A_lines: A's lines that reached the stream."
echo "B latency: from just before B's post was sent to its line read on the third person's stream."
echo "floor: B alone, no limits; after: --post-rate $post_rate --post-burst $post_burst; limited: answered 429."
row='%-8s %9s %10s %8s %9s %10s %7s %8s %8s %8s %12s\n'
printf "$row" server A_posted A_limited A_lines B_posted B_limited B_lost B_p50_ms B_p99_ms B_max_ms reader_KB/s
for r in "${rows[@]}"; do
  IFS=$'\t' read -r -a c <<<"$r"
  printf "$row" "${c[@]}"
done
