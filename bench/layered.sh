#!/usr/bin/env bash
# Layered escapes: builds layered_load and framechat, then starts a fresh headless framechat with
# no limit on posts (a limited post is answered before its text is read) and measures the
# server's CPU per post whose SAYS value is "%", "25" k times, then "%25" k times, at each size,
# next to a plain short post. With BEFORE_BUILD set, a framechat built there runs the same
# measurement first, side by side, with no settings (it may know none of the limits).
#
# Settings (environment): BUILD_DIR (default: build), BEFORE_BUILD (a build folder of an earlier
# framechat; none by default), SIZES_KB (default "0,4,8,16,32"; 0 is the plain post),
# REQUESTS (posts per size at least, 50; a cheap size goes on until its posts have used a second
# of the server's CPU, or 20 s).
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
sizes=${SIZES_KB:-0,4,8,16,32}
requests=${REQUESTS:-50}

build_targets framechat layered_load
check_before_build

measure() {  # LABEL BUILD [ARGS...]: adds LABEL<TAB>result fields to rows, one per size
  local label=$1 dir=$2
  shift 2
  build=$dir start_server -- "$@"
  echo "== $label (framechat pid $server_pid, port $server_port)"
  run_tool layered_load --port "$server_port" --pid "$server_pid" --requests "$requests" --sizes-kb "$sizes"
  stop_server
  local l
  while IFS= read -r l; do rows+=("$label	$l"); done < <(grep '^result' "$tmp/out" | cut -f2-)
}

echo "machine: $(nproc) cores, $(uname -r); at least $requests posts per size"
rows=()
[ -z "$before_build" ] || measure before "$before_build"
measure after "$build" --post-rate 0 --address-post-rate 0

echo
echo "CPU ms per post: the server's user+system time over all posts of a size, divided by them."
echo "k: the layers of the SAYS value (0: the plain post, 'hello'). ratio: to the plain post."
row='%-8s %14s %7s %7s %12s %9s\n'
printf "$row" server request_bytes k posts cpu_ms/post ratio
for r in "${rows[@]}"; do
  IFS=$'\t' read -r -a c <<<"$r"
  [ "${c[2]}" = 0 ] && floor=${c[4]}
  ratio=$(awk -v a="${c[4]}" -v f="${floor:-0}" 'BEGIN { if (f > 0) printf "%.1f", a / f; else print "-" }')
  printf "$row" "${c[@]:0:5}" "$ratio"
done
