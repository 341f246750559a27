#!/usr/bin/env bash
# What a room with JavaScript on costs the server: builds room_cost and framechat, then for each
# room size starts a fresh headless framechat (no share per address, no limit on posts or
# entries: everyone comes from 127.0.0.1) and runs room_cost against it: a post with one stream
# open and with all of them, a banner poll, a person entering, the room idle and the room busy,
# and the fan-out's floor. With BEFORE_BUILD, a framechat built there runs the same steps as its
# pages used it (each post answered with the banner, the list polled every 4 s), alternating with
# the current one, their order swapped every round. Prints the medians over the rounds as tables;
# the polls the earlier pages made (N/4 a second, each a banner listing N people) are worked out
# from the measured cost of one.
#
# Settings (environment): BUILD_DIR (default: build), BEFORE_BUILD (a build folder of an earlier
# framechat; none by default), BEFORE_ARGS (its options; default "--max-per-address 0" alone),
# BEFORE_PAGES (the pages it is driven as: polling, the default, or markers), PEOPLE (room sizes, default
# "10 100 1000 10000"), ROUNDS (1), POSTS (posts measured one at a time; default 200,000 / N,
# between 50 and 2,000), POLLS (50), ENTRIES (20, at most N), IDLE_S (30), BUSY_S (20),
# PER_MINUTE (posts a person makes a minute in the busy step, 1), READERS (reading threads, 2).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
people=${PEOPLE:-10 100 1000 10000}
rounds=${ROUNDS:-1}
polls=${POLLS:-50}
entries=${ENTRIES:-20}
idle_s=${IDLE_S:-30}
busy_s=${BUSY_S:-20}
per_minute=${PER_MINUTE:-1}
readers=${READERS:-2}
read -r -a before_args <<<"${BEFORE_ARGS:---max-per-address 0}"
before_pages=${BEFORE_PAGES:-polling}

build_targets framechat room_cost
check_before_build

measure() {  # SERVER(before|after) ROUND N: appends SERVER<TAB>result fields to $tmp/rows
  local server=$1 round=$2 n=$3 posts pages
  posts=${POSTS:-$(( 200000 / n < 50 ? 50 : (200000 / n > 2000 ? 2000 : 200000 / n) ))}
  if [ "$server" = before ]; then
    build=$before_build start_server -- "${before_args[@]}"
    pages=$before_pages
  else
    start_server -- --max-per-address 0 --post-rate 0 --registrations-per-minute 0 \
          --address-post-rate 0 --names-per-address 0
    pages=markers
  fi
  echo "== round $round, $server, $n people (framechat pid $server_pid, port $server_port)"
  run_tool room_cost --port "$server_port" --pid "$server_pid" --people "$n" --pages "$pages" \
    --posts "$posts" --polls "$polls" --entries "$(( entries < n ? entries : n ))" --idle-seconds "$idle_s" \
    --busy-seconds "$busy_s" --busy-rate "$(awk -v n="$n" -v m="$per_minute" 'BEGIN { print n * m / 60 }')" \
    --readers "$readers"
  stop_server
  grep -v '^result' "$tmp/out" || true
  grep '^result' "$tmp/out" | cut -f2- | sed "s/^/$server\t/" >>"$tmp/rows"
}

echo "machine: $(nproc) cores, $(uname -r); $rounds round(s), idle ${idle_s}s, busy ${busy_s}s at $per_minute post(s) a person a minute"
servers=(after)
[ -z "$before_build" ] || servers=(before after)
: >"$tmp/rows"
for round in $(seq "$rounds"); do
  order=("${servers[@]}")
  (( round % 2 == 0 && ${#servers[@]} == 2 )) && order=(after before)
  for n in $people; do
    for server in "${order[@]}"; do measure "$server" "$round" "$n"; done
  done
done

# The median over the rounds of result field F (1: people) for SERVER and N.
m() {  # SERVER N F
  awk -F'\t' -v s="$1" -v n="$2" -v f="$(( $3 + 1 ))" '$1 == s && $2 == n { print $f }' "$tmp/rows" | median
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

echo
echo "Medians of $rounds round(s). CPU: the server's threads' run time; user: its user part (the rest"
echo "is mostly the kernel's work for the sockets); floor: a plain loop of send() calls writing the same"
echo "line into N loopback connections, its CPU per line."
echo
echo "A post, one at a time, each waited for until every stream holds it; lone: the same while only one"
echo "stream is open (everyone has entered), which is what a post costs beyond its fan-out; fan-out:"
echo "CPU - lone, and its ratio to the floor:"
row='%7s %-7s %9s %9s %10s %9s %10s %11s %7s %13s %12s\n'
printf "$row" people server lone_us lone_user cpu_us user_us floor_us fan-out_us /floor stream_bytes reply_bytes
for n in $people; do
  for s in "${servers[@]}"; do
    cpu=$(m "$s" "$n" 2) floor=$(m "$s" "$n" 4) lone=$(m "$s" "$n" 21)
    printf "$row" "$n" "$s" "$lone" "$(m "$s" "$n" 22)" "$cpu" "$(m "$s" "$n" 3)" "$floor" "$(calc %.1f "$cpu - $lone")" \
      "$(calc %.2f "($cpu - $lone) / $floor")" "$(m "$s" "$n" 5)" "$(m "$s" "$n" 6)"
  done
done
echo
echo "A change of the list: one person enters as the page does (entry, the banner's entry post, the"
echo "frame's stream, the script's stream, and for the current pages one fetch of the list):"
row='%7s %-7s %10s %18s %18s\n'
printf "$row" people server cpu_us bytes_to_streams bytes_to_entrant
for n in $people; do
  for s in "${servers[@]}"; do printf "$row" "$n" "$s" "$(m "$s" "$n" 9)" "$(m "$s" "$n" 10)" "$(m "$s" "$n" 11)"; done
done
echo
echo "A banner poll (the list of people), and the polls of the earlier pages: N/4 a second:"
row='%7s %-7s %10s %11s %9s %14s %14s\n'
printf "$row" people server cpu_us bytes polls/s polls_%_core polls_MB/s
for n in $people; do
  for s in "${servers[@]}"; do
    rate=0
    [ "$s" = before ] && [ "$before_pages" = polling ] && rate=$(calc %.1f "$n / 4")
    cpu=$(m "$s" "$n" 7) bytes=$(m "$s" "$n" 8)
    printf "$row" "$n" "$s" "$cpu" "$bytes" "$rate" "$(calc %.2f "$rate * $cpu / 1e4")" "$(calc %.2f "$rate * $bytes / 1e6")"
  done
done
echo
echo "The room idle (streams open, nobody posting) and busy (every person posting $per_minute a minute,"
echo "started on schedule, for ${busy_s}s, until every stream holds every line); % of one core:"
row='%7s %-7s %9s %14s %9s %9s %9s %8s %9s %9s %13s %12s %12s\n'
printf "$row" people server idle_% idle+polls_% asked/s posted/s busy_% user_% p50_ms p99_ms busy+polls_% last_p50_ms \
  last_p99_ms
for n in $people; do
  for s in "${servers[@]}"; do
    polls_share=0
    [ "$s" = before ] && [ "$before_pages" = polling ] && polls_share=$(calc %.4f "$n / 4 * $(m "$s" "$n" 7) / 1e6")
    idle=$(m "$s" "$n" 12) busy=$(m "$s" "$n" 17)
    printf "$row" "$n" "$s" "$(calc %.3f "$idle * 100")" "$(calc %.3f "($idle + $polls_share) * 100")" \
      "$(m "$s" "$n" 13)" "$(m "$s" "$n" 14)" "$(calc %.1f "$busy * 100")" "$(calc %.1f "$(m "$s" "$n" 18) * 100")" \
      "$(m "$s" "$n" 19)" "$(m "$s" "$n" 20)" "$(calc %.1f "($busy + $polls_share) * 100")" "$(m "$s" "$n" 23)" \
      "$(m "$s" "$n" 24)"
  done
done
if [ -n "$before_build" ]; then
  echo
  echo "Before / after:"
  row='%7s %10s %10s %10s %12s %12s %14s %14s\n'
  printf "$row" people lone_cpu post_cpu post_user reply_bytes entry_cpu idle+polls busy+polls
  for n in $people; do
    ratio() { if awk "BEGIN { exit !($2 > 0) }"; then calc %.2f "$1 / $2"; else echo -; fi; }
    ps=0
    [ "$before_pages" = polling ] && ps=$(calc %.6f "$n / 4 * $(m before "$n" 7) / 1e6")
    printf "$row" "$n" "$(ratio "$(m before "$n" 21)" "$(m after "$n" 21)")" "$(ratio "$(m before "$n" 2)" "$(m after "$n" 2)")" "$(ratio "$(m before "$n" 3)" "$(m after "$n" 3)")" \
      "$(ratio "$(m before "$n" 6)" "$(m after "$n" 6)")" "$(ratio "$(m before "$n" 9)" "$(m after "$n" 9)")" \
      "$(ratio "$(m before "$n" 12) + $ps" "$(m after "$n" 12)")" "$(ratio "$(m before "$n" 17) + $ps" "$(m after "$n" 17)")"
  done
fi
