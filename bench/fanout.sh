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
# list for every server, peers too; default: no pinning; run the script itself under taskset on
# other cores to keep the benchmark off them), PEERS (default "nchan redis"; "" for none),
# NCHAN_WORKERS (nchan's worker_processes, each in turn; default "1 4"), READERS (threads reading
# the streams, for every server and floor alike; default 1), ROUNDS (each round runs every server
# for each count, the order reversed every other round; default 1), PIN (1: framechat runs with
# --pin-loops, and nchan's workers are pinned the same way, worker i on the (i + 1)-th core of
# SERVER_CPUS when there are more cores than workers, else on the (i mod cores)-th; default 0).
#
# The peers, in the same run and measured the same way (from the publish's send to the whole
# message in the last subscriber, the message the same bytes as framechat's line): nginx with
# nchan, from a configuration of its own in the temporary folder (a publisher location, and a
# subscriber location whose reply is nchan's never-ending raw stream; its workers share the
# listening port with reuseport, so that the kernel deals the subscribers out evenly), and
# redis-server (PUBLISH to N SUBSCRIBE connections; one thread, no persistence).
# Takes a few seconds per 1,000 streams.
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
streams=${STREAMS:-"1000 10000"}
posts=${POSTS:-20}
dispatchers=${DISPATCHERS:-default no-glib}
reply=${REPLY:-banner}
loop_counts=${LOOPS:-1}
peers=${PEERS-nchan redis}
nchan_workers=${NCHAN_WORKERS:-1 4}
readers=${READERS:-1}
rounds=${ROUNDS:-1}
pin=${PIN:-0}
peer_ports=(21380 22380 23380 24380 25380)  # below the ephemeral range; the first free one
server_pin=()
[ -z "${SERVER_CPUS:-}" ] || server_pin=(taskset -c "$SERVER_CPUS")
read -r -a before_args <<<"${BEFORE_ARGS:---max-per-address 0}"

[ -z "$peers" ] || "$repo/install-deps.sh" --bench
build_targets framechat fanout_bench
check_before_build
chmod 755 "$tmp"  # nginx started as root serves as an unprivileged user

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_peer_port() {
  local p
  for p in "${peer_ports[@]}"; do port_in_use "$p" || { echo "$p"; return 0; }; done
  echo "no free port among ${peer_ports[*]}" >&2
  return 1
}
# Waits until PORT accepts; fails with FILE when the process PID ends first or the limit passes.
wait_for_accepting() {  # PORT PID NAME FILE
  for _ in $(seq $((start_limit_s * 10))); do
    port_in_use "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "$3 did not start:" >&2
  cat "$4" >&2
  exit 1
}

# The cores the servers run on (SERVER_CPUS, or this script's own), one a line, sorted.
server_cores() {
  local list=${SERVER_CPUS:-$(taskset -pc $$ | sed 's/.*: //')} part
  local IFS=,
  for part in $list; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done | sort -n
}

# nginx's worker_cpu_affinity for WORKERS workers, each on a core as framechat's --pin-loops
# places its loops.
nchan_affinity() {  # WORKERS
  local cores masks="" core i
  mapfile -t cores < <(server_cores)
  for (( i = 0; i < $1; i++ )); do
    if (( ${#cores[@]} > $1 )); then core=${cores[i + 1]}; else core=${cores[i % ${#cores[@]}]}; fi
    masks+=" 1$(printf '%*s' "$core" '' | tr ' ' 0)"
  done
  echo "worker_cpu_affinity$masks;"
}

# Starts nginx with nchan and WORKERS workers; sets server_pid and server_port.
start_nchan() {  # WORKERS
  server_port=$(free_peer_port)
  cat >"$tmp/nchan.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_nchan_module.so;
worker_processes $1;
$([ "$pin" = 1 ] && nchan_affinity "$1")
worker_rlimit_nofile 40000;
daemon off;
pid $tmp/nchan.pid;
error_log $tmp/nchan.err warn;
events { worker_connections 32768; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$server_port reuseport;
    location = /pub { nchan_publisher; nchan_channel_id room; nchan_message_buffer_length 1; }
    location = /sub {
      nchan_subscriber http-raw-stream;
      nchan_channel_id room;
      nchan_subscriber_first_message newest;
      nchan_subscriber_timeout 0;
    }
  }
}
EOF
  : >"$tmp/nchan.err"
  "${server_pin[@]}" "$(command -v nginx || echo /usr/sbin/nginx)" -p "$tmp" -e "$tmp/nchan.err" \
    -c "$tmp/nchan.conf" >/dev/null 2>>"$tmp/nchan.err" &
  server_pid=$!
  wait_for_accepting "$server_port" "$server_pid" nchan "$tmp/nchan.err"
}

# Starts redis-server (no persistence, loopback only); sets server_pid and server_port.
start_redis() {
  server_port=$(free_peer_port)
  : >"$tmp/redis.err"
  "${server_pin[@]}" redis-server --bind 127.0.0.1 --port "$server_port" --save "" --appendonly no \
    --maxclients 30000 --dir "$tmp" --logfile "$tmp/redis.err" >/dev/null 2>&1 &
  server_pid=$!
  wait_for_accepting "$server_port" "$server_pid" redis-server "$tmp/redis.err"
}

echo "machine: $(nproc --all) cores, $(uname -r); replies: $reply; reading threads: $readers; pinned: $pin; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -a rows=()
servers=()
for loops in $loop_counts; do servers+=("loops$loops"); done
[ -z "$before_build" ] || servers=(before "${servers[@]}")
for peer in $peers; do
  case $peer in
    nchan) for w in $nchan_workers; do servers+=("nchan$w"); done ;;
    redis) servers+=(redis) ;;
    *) echo "unknown peer $peer (nchan, redis)" >&2; exit 2 ;;
  esac
done
first_dispatcher=${dispatchers%% *}
pin_args=()
[ "$pin" != 1 ] || pin_args=(--pin-loops)
for round in $(seq "$rounds"); do
  order=("${servers[@]}")
  if (( round % 2 == 0 )); then
    order=()
    for (( i = ${#servers[@]} - 1; i >= 0; i-- )); do order+=("${servers[i]}"); done
  fi
  for dispatcher in $dispatchers; do
    if [ "$dispatcher" = default ]; then settings=(-u QT_NO_GLIB); else settings=(QT_NO_GLIB=1); fi
    for n in $streams; do
      for server in "${order[@]}"; do
        peer_args=()
        case $server in
          before)
            build=$before_build start_server "${server_pin[@]}" env "${settings[@]}" -- "${before_args[@]}" ;;
          loops*)
            start_server "${server_pin[@]}" env "${settings[@]}" -- --max-per-address 0 --post-rate 0 \
              --registrations-per-minute 0 --address-post-rate 0 --names-per-address 0 --loops "${server#loops}" \
              "${pin_args[@]}" ;;
          nchan*|redis)
            # The peers have no event dispatcher to choose: they run with the first one only.
            [ "$dispatcher" = "$first_dispatcher" ] || continue
            if [ "$server" = redis ]; then start_redis; else start_nchan "${server#nchan}"; fi
            peer_args=(--peer "${server%%[0-9]*}") ;;
        esac
        echo "== round $round: $server, dispatcher $dispatcher, $n streams (pid $server_pid, port $server_port)"
        run_tool fanout_bench --port "$server_port" --pid "$server_pid" --streams "$n" --posts "$posts" \
          --reply "$reply" --readers "$readers" "${peer_args[@]}"
        out=$(<"$tmp/out")
        grep -v '^result' <<<"$out"
        rows+=("$server	$dispatcher$(grep '^result' <<<"$out" | cut -f2- | sed 's/^/\t/')")
        stop_server
      done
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

# Each server's median over the rounds, and its ratios to framechat on 1 loop and to nchan with 4
# workers at the same count and dispatcher (the peers' rows are the first dispatcher's).
echo
echo "Medians of the rounds (ms), each against framechat on 1 loop, nchan with 4 workers and its floors:"
printf '%s\n' "${rows[@]}" | awk -F'\t' -v first="$first_dispatcher" '
  function median(list,   v, k, i, j, t) {
    k = split(list, v, " ")
    for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
  }
  { key = $1 SUBSEP $2 SUBSEP $3; if (!(key in m)) order[++n] = key
    m[key] = m[key] " " $4; p90[key] = p90[key] " " $5; f[key] = f[key] " " $6 }
  END {
    printf "%-7s %-10s %8s %9s %9s %8s %8s %8s\n", "server", "dispatcher", "streams", "median", "p90", "/loops1", "/nchan4", "/floor"
    for (i = 1; i <= n; i++) {
      split(order[i], k, SUBSEP)
      med = median(m[order[i]])
      l1 = "loops1" SUBSEP k[2] SUBSEP k[3]
      n4 = "nchan4" SUBSEP first SUBSEP k[3]
      r1 = (l1 in m) ? sprintf("%.2f", med / median(m[l1])) : "-"
      r4 = (n4 in m) ? sprintf("%.2f", med / median(m[n4])) : "-"
      printf "%-7s %-10s %8s %9.1f %9.1f %8s %8s %8.2f\n", k[1], k[2], k[3], med, median(p90[order[i]]), r1, r4, med / median(f[order[i]])
    }
  }'
