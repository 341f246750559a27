#!/usr/bin/env bash
# The status window's cost: requests per second of one-shot pages (login.html with "Connection:
# close") from the server with its window shown under Xvfb (framechat, which on a display hands
# over to framechat-window) against framechat headless, loaded in alternating rounds of one run,
# and each server's memory after a few and after many requests. Prints every round, the medians,
# the ratio windowed/headless and the memory figures.
#
# Both servers run at once on ports they pick, their logs sent to /dev/null, and are checked to
# answer 200 with login.html's bytes before any load. The windowed one runs on the Qt platform a
# desktop uses (xcb), on an Xvfb display of its own without a window manager; its start of the
# browser is pointed at nothing (BROWSER=true and empty XDG folders), so no browser runs beside
# it. The load is bench/oneshot_load's, which reads every reply to the close and counts only
# correct ones. Memory is VmRSS from /proc: after FEW requests (enough to fill the request log)
# and again after MANY in all, before the rounds. Every process started here ends on exit.
#
# Settings (environment): BUILD_DIR (default: build), ROUNDS (3), DURATION (seconds per round
# and server, 10), THREADS (2), CONNECTIONS (32), FEW (10000), MANY (1000000), SCREENSHOT (a
# PNG file to save a picture of the window to, taken under load in the first round; default
# none).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
few=${FEW:-10000}
many=${MANY:-1000000}
screenshot=${SCREENSHOT:-}
warmup_s=2
max_load_s=600       # oneshot_load's own limit for one run
screenshot_after_s=3 # into the first windowed round

"$repo/install-deps.sh" --bench
build_targets framechat framechat-window oneshot_load

# Xvfb names the display it opened on descriptor 3, so no number is guessed.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
pids+=($!)
display=""
for _ in $(seq $((start_limit_s * 10))); do
  display=$(tr -dc '0-9' <"$tmp/display")
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || { echo "Xvfb did not start:" >&2; cat "$tmp/xvfb.err" >&2; exit 1; }

mkdir -p "$tmp/xdg"
env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$display" BROWSER=true \
    XDG_CONFIG_HOME="$tmp/xdg" XDG_CONFIG_DIRS="$tmp/xdg" XDG_DATA_HOME="$tmp/xdg" XDG_DATA_DIRS="$tmp/xdg" \
    "$build/framechat" --port 0 >/dev/null 2>"$tmp/windowed.err" &
win_pid=$!
pids+=("$win_pid")
"$build/framechat" --headless --port 0 >/dev/null 2>"$tmp/headless.err" &
head_pid=$!
pids+=("$head_pid")

declare -A pid=([win]=$win_pid [head]=$head_pid) port=()
for server in win head; do
  err=$tmp/windowed.err
  [ "$server" = head ] && err=$tmp/headless.err
  port[$server]=$(wait_for_port "$err" "${pid[$server]}")
  url=http://127.0.0.1:${port[$server]}/login.html
  code=$(curl -s --max-time 5 -o "$tmp/$server.body" -w '%{http_code}' "$url" || true)
  [ "$code" = 200 ] || { echo "$server answered ${code:-nothing} for $url" >&2; cat "$err" >&2; exit 1; }
  cmp -s "$tmp/$server.body" "$build/login.html" || { echo "$server's body differs from login.html" >&2; exit 1; }
done

# Prints "REQ_PER_S ERRORS" for one run against a server: SECONDS, or REQUESTS correct replies.
load() {  # SERVER SECONDS [REQUESTS]
  local out extra=()
  [ -n "${3:-}" ] && extra=(--requests "$3")
  out=$("$build/oneshot_load" --port "${port[$1]}" --path /login.html --body "$build/login.html" \
          --threads "$threads" --connections "$connections" --seconds "$2" "${extra[@]}")
  awk '{ print $2, $6 + $8 + $10 }' <<<"$out"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "machine: $(nproc) cores; $threads threads, $connections connections, $rounds rounds of ${duration}s per server"
echo "windowed on display :$display, port ${port[win]}; headless on port ${port[head]}"

# Memory first, from fresh servers: FEW requests fill the request log, MANY in all show whether
# anything grows after that.
declare -A rss_few=() rss_many=()
for server in win head; do
  load "$server" "$max_load_s" "$few" >/dev/null
  rss_few[$server]=$(rss_kib "${pid[$server]}")
  load "$server" "$max_load_s" $((many - few)) >/dev/null
  rss_many[$server]=$(rss_kib "${pid[$server]}")
done

for server in win head; do load "$server" "$warmup_s" >/dev/null; done
declare -A rates=()
row='%-6s %11s %7s %11s %7s\n'
printf "$row" round windowed errors headless errors
for r in $(seq "$rounds"); do
  # The order swaps every round, so a drift of the machine weighs on both servers alike.
  servers=(win head)
  [ $((r % 2)) -eq 0 ] && servers=(head win)
  declare -A got=()
  for server in "${servers[@]}"; do
    if [ "$r" = 1 ] && [ "$server" = win ] && [ -n "$screenshot" ]; then
      (sleep "$screenshot_after_s"; import -display ":$display" -window Form1 "$screenshot") &
      shot_pid=$!
    fi
    got[$server]=$(load "$server" "$duration")
    rates[$server]+="${got[$server]%% *} "
  done
  printf "$row" "$r" ${got[win]} ${got[head]}
done
[ -n "${shot_pid:-}" ] && { wait "$shot_pid" || echo "no screenshot taken" >&2; }

declare -A medians=()
for server in win head; do medians[$server]=$(printf '%s\n' ${rates[$server]} | median); done
printf "$row" median "${medians[win]}" "" "${medians[head]}" ""
awk -v w="${medians[win]}" -v h="${medians[head]}" 'BEGIN {
  if (h > 0) printf "ratio windowed/headless: %.2f (target: at least 0.90)\n", w / h
}'
row='%-9s %14s %16s %9s\n'
printf "$row" VmRSS "after $few" "after $many" growth
for server in win head; do
  name=windowed
  [ "$server" = head ] && name=headless
  printf "$row" "$name" "$(mib "${rss_few[$server]}") MiB" "$(mib "${rss_many[$server]}") MiB" \
    "$(mib $((rss_many[$server] - rss_few[$server]))) MiB"
done
