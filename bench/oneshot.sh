#!/usr/bin/env bash
# One-shot pages: requests per second of framechat against nginx with one worker and against the
# floor (bench/floor_server.c, a bare C epoll server), all serving the same login.html with
# "Connection: close", loaded in alternating rounds of one run. Prints the figures of every
# round, the medians and the ratios framechat/floor and framechat/nginx.
#
# Two load tools, same threads and connections: oneshot_load (built here), which reads every
# reply to the server's close and checks its body, gives the ratio that counts; wrk runs beside
# it as a cross-check (framechat and nginx only). wrk meets a reply that ends at the close (framechat's have no
# Content-Length) with a second connection that it drops at once, which roughly halves such a
# server's figure, so wrk's ratio understates framechat; its nginx figure should match ours.
#
# nginx gets a configuration of its own in a temporary folder: one worker, no access log, no
# keep-alive, loopback only, sendfile as in Debian's stock configuration. Both servers are checked
# to answer 200 with the same body before any load. Every process started here ends on exit.
#
# Settings (environment): BUILD_DIR (default: build), ROUNDS (3), DURATION (seconds per round
# and server, 10), THREADS (wrk threads, 2), CONNECTIONS (wrk connections, 32), BEFORE_BUILD (a
# build folder of an earlier framechat, loaded by oneshot_load in the same rounds, its ratio to
# the current one printed at the end; none by default), LOOPS (framechat's --loops, 1), WORKERS
# (nginx's worker processes, 1), SERVER_CPUS (a taskset core list for both servers; run the
# script itself under taskset on other cores to keep the load off them).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
loops=${LOOPS:-1}      # framechat's --loops
workers=${WORKERS:-1}  # nginx's worker_processes
server_pin=()
[ -z "${SERVER_CPUS:-}" ] || server_pin=(taskset -c "$SERVER_CPUS")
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

# framechat, on a port it picks and names on standard error.
start_named framechat "${server_pin[@]}" "$build/framechat" --headless --port 0 --loops "$loops"
fc_pid=$pid fc_port=$port

if [ -n "$before_build" ]; then
  start_named before "$before_build/framechat" --headless --port 0
  before_pid=$pid before_port=$port
  before_url="http://127.0.0.1:$before_port/login.html"
  wait_until_serving "$before_url" "$before_pid" "$tmp/before.err"
fi

# The floor, with the file loaded once.
start_named floor "$floor_bin" --port 0 --file "$build/login.html"
floor_pid=$pid floor_port=$port

# nginx, serving a copy of the very file framechat serves.
nginx_port=""
for p in "${nginx_ports[@]}"; do
  port_in_use "$p" || { nginx_port=$p; break; }
done
[ -n "$nginx_port" ] || { echo "no free port for nginx among ${nginx_ports[*]}" >&2; exit 1; }
mkdir -p "$tmp/www"
cp "$build/login.html" "$tmp/www/login.html"
chmod 644 "$tmp/www/login.html"
cat >"$tmp/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  default_type text/html;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
"${server_pin[@]}" "$nginx_bin" -p "$tmp" -e "$tmp/nginx.err" -c "$tmp/nginx.conf" >/dev/null 2>>"$tmp/nginx.err" &
nginx_pid=$!
pids+=("$nginx_pid")

fc_url="http://127.0.0.1:$fc_port/login.html"
nginx_url="http://127.0.0.1:$nginx_port/login.html"
floor_url="http://127.0.0.1:$floor_port/login.html"
wait_until_serving "$fc_url" "$fc_pid" "$tmp/framechat.err"
wait_until_serving "$floor_url" "$floor_pid" "$tmp/floor.err"
wait_until_serving "$nginx_url" "$nginx_pid" "$tmp/nginx.err"

# Same status, same body, before any load.
for name in framechat nginx floor; do
  url=fc_url
  [ "$name" = nginx ] && url=nginx_url
  [ "$name" = floor ] && url=floor_url
  code=$(curl -s --max-time 5 -o "$tmp/$name.body" -w '%{http_code}' "${!url}" || true)
  [ "$code" = 200 ] || { echo "$name answered ${code:-nothing} for ${!url}" >&2; exit 1; }
done
cmp -s "$tmp/framechat.body" "$build/login.html" || {
  echo "framechat's body differs from login.html" >&2; exit 1; }
cmp -s "$tmp/nginx.body" "$build/login.html" || {
  echo "nginx's body differs from login.html" >&2; exit 1; }
cmp -s "$tmp/floor.body" "$build/login.html" || {
  echo "the floor's body differs from login.html" >&2; exit 1; }

# Each prints "REQ_PER_S ERRORS" for one run of the given seconds. A reply counts when its body
# is BODY_FILE (default: this build's login.html; an earlier build serves its own).
load_own() {
  local url=$1 seconds=$2 body=${3:-$build/login.html} out port
  port=${url#http://127.0.0.1:}
  out=$("$build/oneshot_load" --port "${port%%/*}" --path /login.html \
          --body "$body" --threads "$threads" --connections "$connections" --seconds "$seconds")
  awk '{ print $2, $6 + $8 + $10 }' <<<"$out"
}
load_wrk() {
  local url=$1 seconds=$2 out rate errors
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" -H 'Connection: close' "$url")
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  errors=$(awk '/Socket errors:/ { gsub(",", ""); print $4 + $6 + $8 + $10 }
                /Non-2xx or 3xx responses:/ { print $5 }' <<<"$out" | awk '{ s += $1 } END { print s + 0 }')
  echo "${rate:-0} $errors"
}

echo "machine: $(nproc) cores; $threads threads, $connections connections, $rounds rounds of ${duration}s per server and tool"
echo "login.html: $(wc -c <"$build/login.html") bytes; framechat on port $fc_port, nginx on $nginx_port, floor on $floor_port"
for tool in load_own load_wrk; do
  $tool "$fc_url" "$warmup_s" >/dev/null
  $tool "$nginx_url" "$warmup_s" >/dev/null
done
load_own "$floor_url" "$warmup_s" >/dev/null

declare -A rates=()
row='%-6s %11s %7s %11s %7s %11s %7s   %11s %7s %11s %7s\n'
printf "$row" "" oneshot_load "" "" "" "" "" wrk "" "" ""
printf "$row" round framechat errors nginx errors floor errors framechat errors nginx errors
for r in $(seq "$rounds"); do
  # The order swaps every round, so a drift of the machine weighs on both servers alike.
  servers=(fc nginx floor)
  [ $((r % 2)) -eq 0 ] && servers=(floor nginx fc)
  if [ -n "$before_build" ]; then
    servers=(before fc nginx floor)
    [ $((r % 2)) -eq 0 ] && servers=(floor nginx fc before)
  fi
  declare -A got=()
  for tool in load_own load_wrk; do
    for server in "${servers[@]}"; do
      [ "$tool.$server" = load_wrk.floor ] && continue
      [ "$tool.$server" = load_wrk.before ] && continue
      url=fc_url
      [ "$server" = before ] && url=before_url
      [ "$server" = nginx ] && url=nginx_url
      [ "$server" = floor ] && url=floor_url
      body=()
      [ "$server" = before ] && body=("$before_build/login.html")
      got[$tool.$server]=$($tool "${!url}" "$duration" "${body[@]}")
      rates[$tool.$server]+="${got[$tool.$server]%% *} "
    done
  done
  printf "$row" "$r" ${got[load_own.fc]} ${got[load_own.nginx]} ${got[load_own.floor]} \
    ${got[load_wrk.fc]} ${got[load_wrk.nginx]}
  [ -z "$before_build" ] || echo "       before: ${got[load_own.before]}"
done

declare -A medians=()
for key in "${!rates[@]}"; do
  medians[$key]=$(printf '%s\n' ${rates[$key]} | median)
done
printf "$row" median "${medians[load_own.fc]}" "" "${medians[load_own.nginx]}" "" \
  "${medians[load_own.floor]}" "" "${medians[load_wrk.fc]}" "" "${medians[load_wrk.nginx]}" ""
awk -v f="${medians[load_own.fc]}" -v n="${medians[load_own.nginx]}" -v fl="${medians[load_own.floor]}" \
    -v wf="${medians[load_wrk.fc]}" -v wn="${medians[load_wrk.nginx]}" 'BEGIN {
  if (n > 0) printf "ratio framechat/nginx: %.2f (target: at least 1.00; stretch: 1.30)\n", f / n
  if (fl > 0) printf "ratio framechat/floor: %.2f (stretch target: at least 0.95)\n", f / fl
  if (fl > 0) printf "ratio nginx/floor:     %.2f\n", n / fl
  if (wn > 0) printf "wrk alone: %.2f (understates framechat, see above)\n", wf / wn
}'
if [ -n "$before_build" ]; then
  awk -v f="${medians[load_own.fc]}" -v b="${medians[load_own.before]}" 'BEGIN {
    printf "before (median): %s requests/s; ratio framechat/before: %.2f\n", b, f / b }'
fi
