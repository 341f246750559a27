#!/usr/bin/env bash
# System calls per one-shot request: framechat and the floor (bench/floor_server.c) each serve
# REQUESTS requests for login.html, one connection at a time from oneshot_load, while
# `strace -c -f` counts every call of every thread of the server. Prints, by call name, the calls
# per request for both, and the totals. strace slows the server a great deal: the counts are
# exact, the times are not, and none are printed.
#
# The count starts a moment after strace attaches and stops when the last reply has been read,
# so a few calls of the idle loop (a timer, an epoll_wait that returns nothing) may be counted;
# over a few thousand requests they weigh nothing.
#
# Settings (environment): BUILD_DIR (default: build), REQUESTS (2000).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
requests=${REQUESTS:-2000}
warmup_requests=200
load_limit_s=600   # for the counted requests, slowed by strace

"$repo/install-deps.sh" --bench
build_targets framechat oneshot_load
build_floor

load() {  # PORT COUNT
  "$build/oneshot_load" --port "$1" --path /login.html --body "$build/login.html" \
    --threads 1 --connections 1 --requests "$2" --seconds "$load_limit_s"
}

# Counts one server's calls over REQUESTS requests into $tmp/NAME.calls as "NAME CALLS" lines.
count() {  # NAME PORT PID
  local name=$1 port=$2 pid=$3 out
  load "$port" "$warmup_requests" >/dev/null
  strace -c -f -p "$pid" -o "$tmp/$name.strace" 2>"$tmp/$name.strace.err" &
  local strace_pid=$!
  sleep 1  # attached; the report names every thread it attached to
  out=$(load "$port" "$requests")
  stop_pid "$strace_pid" INT
  read -r _ _ _ ok _ <<<"$out"
  [ "$ok" = "$requests" ] || { echo "$name: $out" >&2; exit 1; }
  # strace -c's table: % time, seconds, usecs/call, calls, [errors,] syscall; "total" last.
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$tmp/$name.strace" >"$tmp/$name.calls"
  [ -s "$tmp/$name.calls" ] || { echo "$name: strace counted nothing:" >&2; cat "$tmp/$name.strace.err" >&2; exit 1; }
}

start_named framechat "$build/framechat" --headless --port 0
count framechat "$port" "$pid"
start_named floor "$floor_bin" --port 0 --file "$build/login.html"
count floor "$port" "$pid"

echo "machine: $(nproc) cores, $(uname -r); $requests requests for login.html, one connection at a time"
echo "System calls per request, by name (strace -c -f on the server, warm-up excluded):"
row='%-20s %10s %10s\n'
printf "$row" call framechat floor
awk -v n="$requests" '
  FNR == 1 { file++ }
  { calls[$1, file] = $2; names[$1] = 1 }
  END {
    for (c in names) if (c != "total") {
      printf "%s %.2f %.2f\n", c, calls[c, 1] / n, calls[c, 2] / n
    }
  }' "$tmp/framechat.calls" "$tmp/floor.calls" | sort -k2,2gr -k1,1 | while read -r c f l; do
  printf "$row" "$c" "$f" "$l"
done
awk -v n="$requests" '$1 == "total" { t[FILENAME] = $2 } END {
  f = t[ARGV[1]] / n; l = t[ARGV[2]] / n
  printf "%-20s %10.2f %10.2f\n", "total", f, l
  if (l > 0) printf "ratio framechat/floor: %.2f\n", f / l
}' "$tmp/framechat.calls" "$tmp/floor.calls"
