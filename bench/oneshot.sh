#!/usr/bin/env bash
# One-shot pages: requests per second of framechat against nginx and against the floor
# (bench/floor_server.c, a bare C epoll server), all serving the same login.html with
# "Connection: close", loaded in alternating rounds of one run. Prints the figures of every
# round, the medians and the ratios framechat/floor and framechat/nginx.
#
# Two load tools, same threads and connections: oneshot_load (built here), which reads every
# reply to the server's close and checks its body, gives the ratio that counts; wrk runs beside
# it as a cross-check (framechat and nginx only). wrk meets a reply that ends at the close (framechat's have no
# Content-Length) with a second connection that it drops at once, which roughly halves such a
# server's figure, so wrk's ratio understates framechat; its nginx figure should match ours.
#
# nginx gets a configuration of its own in a temporary folder: WORKERS workers, no access log, no
# keep-alive, loopback only, sendfile as in Debian's stock configuration. Every server is checked
# to answer 200 with the same body before any load. Every process started here ends on exit.
#
# Settings (environment): BUILD_DIR (default: build), ROUNDS (3), DURATION (seconds per round
# and server, 10), THREADS (load threads, 2), CONNECTIONS (load connections, 32), BEFORE_BUILD (a
# build folder of an earlier framechat, loaded by oneshot_load in the same rounds with the same
# loops and cores, its ratio to the current one printed at the end; none by default), LOOPS
# (framechat's --loops, 1), WORKERS (nginx's worker processes and the floor's processes, 1),
# SERVER_CPUS (a taskset core list for every server), LOAD_CPUS (a taskset core list for the load
# tools; keep it apart from SERVER_CPUS), SINGLE_CPU (one core: when set, framechat with one
# loop, nginx with one worker and the floor with one process run too, in the same rounds, pinned
# to it), WRK (0 leaves the wrk cross-check out; 1).
#
# Every round shows, beside each figure, the server's CPU during it (user and system time of all
# its threads and processes, from /proc, in % of one core: near 100 % times its cores means the
# server was the limit) and the load tool's own CPU (near 100 % times THREADS means the tool
# was). A loaded server needs many connections in flight: with a few, every one waits on the
# loopback round trip and the tool, not the server, sets the pace (CONNECTIONS=1024 for 4 cores).
# framechat's share per address is raised to 4 × CONNECTIONS when that is above its default, since
# every connection comes from 127.0.0.1; the count per address still runs.
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
loops=${LOOPS:-1}      # framechat's --loops
workers=${WORKERS:-1}  # nginx's worker_processes
single_cpu=${SINGLE_CPU:-}
use_wrk=${WRK:-1}
server_pin=() load_pin=() single_pin=()
[ -z "${SERVER_CPUS:-}" ] || server_pin=(taskset -c "$SERVER_CPUS")
[ -z "${LOAD_CPUS:-}" ] || load_pin=(taskset -c "$LOAD_CPUS")
[ -z "$single_cpu" ] || single_pin=(taskset -c "$single_cpu")
fc_args=(--headless --port 0)
[ $((4 * connections)) -le 256 ] || fc_args+=(--max-per-address $((4 * connections)))
warmup_s=2
nginx_ports=(21080 22080 23080 24080 25080)  # below the ephemeral range; the first free one

"$repo/install-deps.sh" --bench
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

build_targets framechat oneshot_load
build_floor
check_before_build

chmod 755 "$tmp"  # nginx started as root serves as an unprivileged user

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until the URL answers; fails with the given log when the process has ended first.
wait_until_serving() {
  local url=$1 pid=$2 log=$3
  for _ in $(seq $((start_limit_s * 10))); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "no answer from $url; log:" >&2
  cat "$log" >&2
  exit 1
}

# What each server is called in the table, its URL, the body it must serve, its processes (filled
# in once it serves), where its errors go and the cores it may use.
declare -A label=() url=() body_of=() procs=() cores=() errlog=()

# The cores a taskset list names ("0-3,8" is 5); FALLBACK when there is none.
count_cpus() {  # LIST FALLBACK
  [ -n "$1" ] || { echo "$2"; return; }
  local n=0 part parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
many_cores=$(count_cpus "${SERVER_CPUS:-}" "")

# One server that names its port on standard error: NAME LABEL CORES [PIN-COMMAND...] -- COMMAND...
start_server_named() {
  local name=$1 shown=$2 n=$3 pin=()
  shift 3
  while [ "$1" != "--" ]; do pin+=("$1"); shift; done
  shift
  start_named "$name" "${pin[@]}" "$@"
  label[$name]=$shown url[$name]="http://127.0.0.1:$port/login.html" procs[$name]=$pid cores[$name]=$n
  errlog[$name]="$tmp/$name.err"
}

# nginx with N workers, serving a copy of the very file framechat serves, from a folder of its
# own: NAME LABEL N [PIN-COMMAND...]
nginx_used=()
start_nginx() {
  local name=$1 shown=$2 n=$3 p nginx_port="" dir="$tmp/$1"
  shift 3
  for p in "${nginx_ports[@]}"; do
    [[ " ${nginx_used[*]} " == *" $p "* ]] && continue
    port_in_use "$p" || { nginx_port=$p; break; }
  done
  [ -n "$nginx_port" ] || { echo "no free port for nginx among ${nginx_ports[*]}" >&2; exit 1; }
  nginx_used+=("$nginx_port")
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $n;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  default_type text/html;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
  "$@" "$nginx_bin" -p "$dir" -e "$dir/nginx.err" -c "$dir/nginx.conf" >/dev/null 2>>"$dir/nginx.err" &
  pids+=("$!")
  label[$name]=$shown url[$name]="http://127.0.0.1:$nginx_port/login.html" procs[$name]=$! cores[$name]=$n
  errlog[$name]="$dir/nginx.err"
}

mkdir -p "$tmp/www"
cp "$build/login.html" "$tmp/www/login.html"
chmod 644 "$tmp/www/login.html"

# The servers on SERVER_CPUS, then those on SINGLE_CPU.
servers=()
start_server_named fc "framechat, $loops loop(s)" "${many_cores:-$loops}" "${server_pin[@]}" -- \
  "$build/framechat" "${fc_args[@]}" --loops "$loops"
servers+=(fc)
if [ -n "$before_build" ]; then
  start_server_named before "before, $loops loop(s)" "${many_cores:-$loops}" "${server_pin[@]}" -- \
    "$before_build/framechat" "${fc_args[@]}" --loops "$loops"
  body_of[before]="$before_build/login.html"
  servers+=(before)
fi
start_nginx nginx "nginx, $workers worker(s)" "$workers" "${server_pin[@]}"
servers+=(nginx)
start_server_named floor "floor, $workers process(es)" "${many_cores:-$workers}" "${server_pin[@]}" -- \
  "$floor_bin" --port 0 --file "$build/login.html" --processes "$workers"
servers+=(floor)
if [ -n "$single_cpu" ]; then
  start_server_named fc1 "framechat, 1 loop" 1 "${single_pin[@]}" -- "$build/framechat" "${fc_args[@]}" --loops 1
  start_nginx nginx1 "nginx, 1 worker" 1 "${single_pin[@]}"
  start_server_named floor1 "floor, 1 process" 1 "${single_pin[@]}" -- \
    "$floor_bin" --port 0 --file "$build/login.html" --processes 1
  servers+=(fc1 nginx1 floor1)
fi

for name in "${servers[@]}"; do
  wait_until_serving "${url[$name]}" "${procs[$name]%% *}" "${errlog[$name]}"
  # nginx's workers and the floor's processes are children of the one started.
  procs[$name]="${procs[$name]} $(pgrep -P "${procs[$name]}" | tr '\n' ' ' || true)"
  # Same status, same body, before any load.
  code=$(curl -s --max-time 5 -o "$tmp/$name.body" -w '%{http_code}' "${url[$name]}" || true)
  [ "$code" = 200 ] || { echo "${label[$name]} answered ${code:-nothing} for ${url[$name]}" >&2; exit 1; }
  cmp -s "$tmp/$name.body" "${body_of[$name]:-$build/login.html}" || {
    echo "${label[$name]}'s body differs from login.html" >&2; exit 1; }
done

ticks_per_s=$(getconf CLK_TCK)
# User and system clock ticks of the given processes, every thread of each.
cpu_ticks() {  # PID...
  local pid total=0 t
  for pid in "$@"; do
    # The fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }') || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# Prints "REQ_PER_S ERRORS SERVER_CPU_% LOAD_CPU_% SERVER_CPU_US_PER_REQUEST" for one run of
# SECONDS against server NAME; a reply counts when its body is that server's login.html.
load_own() {  # NAME SECONDS
  local name=$1 seconds=$2 out port before after
  port=${url[$name]#http://127.0.0.1:}
  # shellcheck disable=SC2086  # the processes, one word each
  before=$(cpu_ticks ${procs[$name]})
  out=$("${load_pin[@]}" "$build/oneshot_load" --port "${port%%/*}" --path /login.html \
          --body "${body_of[$name]:-$build/login.html}" --threads "$threads" --connections "$connections" \
          --seconds "$seconds")
  # shellcheck disable=SC2086
  after=$(cpu_ticks ${procs[$name]})
  awk -v s="$seconds" -v t="$((after - before))" -v hz="$ticks_per_s" \
    '{ printf "%s %d %.0f %.0f %.1f\n", $2, $6 + $8 + $10, 100 * t / hz / s, 100 * $12 / s,
       ($2 > 0 ? 1e6 * t / hz / ($2 * s) : 0) }' <<<"$out"
}
# Prints "REQ_PER_S ERRORS" of wrk against server NAME.
load_wrk() {  # NAME SECONDS
  local name=$1 seconds=$2 out rate errors
  out=$("${load_pin[@]}" wrk -t "$threads" -c "$connections" -d "${seconds}s" -H 'Connection: close' "${url[$name]}")
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  errors=$(awk '/Socket errors:/ { gsub(",", ""); print $4 + $6 + $8 + $10 }
                /Non-2xx or 3xx responses:/ { print $5 }' <<<"$out" | awk '{ s += $1 } END { print s + 0 }')
  echo "${rate:-0} $errors"
}
wrk_servers=()
[ "$use_wrk" = 0 ] || wrk_servers=(fc nginx)

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); servers on cores ${SERVER_CPUS:-any}${single_cpu:+ (one-core servers on $single_cpu)}, load tools on ${LOAD_CPUS:-any}"
echo "$threads threads, $connections connections, $rounds rounds of ${duration}s per server and tool; login.html: $(wc -c <"$build/login.html") bytes"
for name in "${servers[@]}"; do load_own "$name" "$warmup_s" >/dev/null; done
for name in "${wrk_servers[@]}"; do load_wrk "$name" "$warmup_s" >/dev/null; done

declare -A rates=() server_cpu=() load_cpu=() cost=() wrk_rates=()
row='%-6s %-28s %11s %7s %11s %9s %13s\n'
printf "$row" round server requests/s errors "server CPU" "load CPU" "CPU µs/req"
for r in $(seq "$rounds"); do
  # The order swaps every round, so a drift of the machine weighs on every server alike.
  order=("${servers[@]}")
  if [ $((r % 2)) -eq 0 ]; then
    order=()
    for ((i = ${#servers[@]} - 1; i >= 0; i--)); do order+=("${servers[$i]}"); done
  fi
  for name in "${order[@]}"; do
    read -r rate errors scpu lcpu us < <(load_own "$name" "$duration")
    printf "$row" "$r" "${label[$name]}" "$rate" "$errors" "$scpu%" "$lcpu%" "$us"
    rates[$name]+="$rate " server_cpu[$name]+="$scpu " load_cpu[$name]+="$lcpu " cost[$name]+="$us "
  done
  for name in "${wrk_servers[@]}"; do
    read -r rate errors < <(load_wrk "$name" "$duration")
    printf "$row" "$r" "wrk: ${label[$name]}" "$rate" "$errors" "" "" ""
    wrk_rates[$name]+="$rate "
  done
done

declare -A med=() med_cost=()
echo
printf '%-28s %11s %16s %16s %11s\n' "median" requests/s "server CPU" "load CPU" "CPU µs/req"
for name in "${servers[@]}"; do
  # shellcheck disable=SC2086  # the figures, one word each
  {
    med[$name]=$(printf '%s\n' ${rates[$name]} | median)
    scpu=$(printf '%s\n' ${server_cpu[$name]} | median)
    lcpu=$(printf '%s\n' ${load_cpu[$name]} | median)
    med_cost[$name]=$(printf '%s\n' ${cost[$name]} | median)
  }
  printf '%-28s %11s %16s %16s %11s\n' "${label[$name]}" "${med[$name]}" "$scpu% of $((100 * cores[$name]))%" \
    "$lcpu% of $((100 * threads))%" "${med_cost[$name]}"
done
echo "(a server near its cores' 100 % each was the limit; a load tool near 100 % a thread was. CPU µs/req:"
echo " the server's CPU time per correct reply, which other work on the machine moves less than the rate)"
# Prints LABEL and TABLE[NAME] / TABLE[OVER] when both are known; TABLE names an array of medians.
ratio_of() {  # TABLE LABEL NAME OVER
  local -n table=$1
  [ -n "${table[$3]:-}" ] && [ -n "${table[$4]:-}" ] || return 0
  awk -v a="${table[$3]}" -v b="${table[$4]}" -v t="$2" 'BEGIN { if (b > 0) printf "%-44s %.2f\n", t ":", a / b }'
}
ratio_of med "ratio framechat/nginx" fc nginx
ratio_of med "ratio framechat/floor" fc floor
ratio_of med "ratio nginx/floor" nginx floor
ratio_of med "ratio framechat/before" fc before
ratio_of med "ratio framechat/nginx, one core" fc1 nginx1
ratio_of med "ratio framechat/floor, one core" fc1 floor1
ratio_of med "ratio framechat, $loops loops/1 loop" fc fc1
# The same ratios of the CPU each reply cost, the other way up: above 1, framechat costs less.
ratio_of med_cost "CPU per reply, nginx/framechat" nginx fc
ratio_of med_cost "CPU per reply, floor/framechat" floor fc
ratio_of med_cost "CPU per reply, before/framechat" before fc
ratio_of med_cost "CPU per reply, nginx/framechat, one core" nginx1 fc1
if [ "${#wrk_servers[@]}" -gt 0 ]; then
  # shellcheck disable=SC2086
  wf=$(printf '%s\n' ${wrk_rates[fc]} | median) wn=$(printf '%s\n' ${wrk_rates[nginx]} | median)
  awk -v f="$wf" -v n="$wn" 'BEGIN { if (n > 0) printf "wrk alone, framechat/nginx: %.2f (understates framechat, see above)\n", f / n }'
fi
