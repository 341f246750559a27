#!/usr/bin/env bash
# Fan-out benchmark: builds fanout_bench and framechat, then for each event dispatcher (Qt's
# default, and QT_NO_GLIB=1) and each stream count starts a fresh headless framechat on a free
# loopback port (no share per address and no limit on posts or entries, since every user comes
# from 127.0.0.1), runs the benchmark against it and stops it. Prints one table at the end.
#
# Settings (environment): BUILD_DIR (default: build), STREAMS (default: "1000 10000"),
# POSTS (timed posts per run, default 20), DISPATCHERS (default: "default no-glib"), REPLY (banner:
# each post is answered with the banner page, as without a script; status: "204 No Content", as
# the page's script asks; default banner), BEFORE_BUILD (a build folder of an earlier framechat,
# run beside the current one for each count; none by default), BEFORE_ARGS (its options; default
# "--max-per-address 0" alone, for a framechat older than the limits on posts and entries),
# LOOPS (the current framechat's --loops, each in turn; default 1), SERVER_CPUS (a taskset core
# list for the servers; default: no pinning; run the script itself under taskset on other cores
# to keep the benchmark off them).
# Takes a few seconds per 1,000 streams.
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
streams=${STREAMS:-"1000 10000"}
posts=${POSTS:-20}
dispatchers=${DISPATCHERS:-default no-glib}
reply=${REPLY:-banner}
loop_counts=${LOOPS:-1}
server_pin=()
[ -z "${SERVER_CPUS:-}" ] || server_pin=(taskset -c "$SERVER_CPUS")
read -r -a before_args <<<"${BEFORE_ARGS:---max-per-address 0}"

build_targets framechat fanout_bench
check_before_build

echo "machine: $(nproc) cores, $(uname -r); replies: $reply"
declare -a rows=()
servers=()
for loops in $loop_counts; do servers+=("loops$loops"); done
[ -z "$before_build" ] || servers=(before "${servers[@]}")
for dispatcher in $dispatchers; do
  if [ "$dispatcher" = default ]; then settings=(-u QT_NO_GLIB); else settings=(QT_NO_GLIB=1); fi
  for n in $streams; do
    for server in "${servers[@]}"; do
      if [ "$server" = before ]; then
        build=$before_build start_server "${server_pin[@]}" env "${settings[@]}" -- "${before_args[@]}"
      else
        start_server "${server_pin[@]}" env "${settings[@]}" -- --max-per-address 0 --post-rate 0 \
          --registrations-per-minute 0 --address-post-rate 0 --names-per-address 0 --loops "${server#loops}"
      fi
      echo "== $server, dispatcher $dispatcher, $n streams (framechat pid $server_pid, port $server_port)"
      run_tool fanout_bench --port "$server_port" --pid "$server_pid" --streams "$n" --posts "$posts" --reply "$reply"
      out=$(<"$tmp/out")
      grep -v '^result' <<<"$out"
      rows+=("$server	$dispatcher$(grep '^result' <<<"$out" | cut -f2- | sed 's/^/\t/')")
      stop_server
    done
  done
done

echo
echo "Latency from a post's send to the line at the last stream (ms), floor = same line written"
echo "by the benchmark into as many loopback connections; memory is the server's VmRSS growth."
echo "us/stream: the median divided by the streams, which stays flat when the time grows linearly."
row='%-7s %-10s %8s %9s %9s %9s %13s %10s %6s %13s %11s\n'
printf "$row" server dispatcher streams median p90 us/stream floor_median floor_p90 ratio bytes/stream bytes/user
for r in "${rows[@]}"; do
  IFS=$'\t' read -r -a c <<<"$r"
  per_stream=$(awk -v ms="${c[3]}" -v n="${c[2]}" 'BEGIN { printf "%.2f", ms * 1000 / n }')
  printf "$row" "${c[0]}" "${c[1]}" "${c[2]}" "${c[3]}" "${c[4]}" "$per_stream" "${c[@]:5}"
done
