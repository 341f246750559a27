# shellcheck shell=bash
# What the benchmark scripts share, sourced by each one right after `set -euo pipefail`:
#
#   . "$(dirname "$0")/common.sh"
#
# It sets here (bench/), repo, build (BUILD_DIR, default build/), before_build (BEFORE_BUILD, a
# build folder of an earlier framechat, or empty), the limits for a process to start and to stop,
# and tmp, a temporary folder; on exit, every process in pids and the server in server_pid are
# stopped and tmp is removed. Then the functions: building targets and the floor, starting and
# stopping servers, reading the port a server started with --port 0 names on its standard error,
# running a benchmark program, a median and a process's memory.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build}
before_build=${BEFORE_BUILD:-}
start_limit_s=10  # for a server to say which port it listens on
stop_limit_s=10   # for a process to end after a signal
tmp=$(mktemp -d)
pids=()
server_pid=""
cleanup() { stop_server; stop_all; rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# Fails unless BEFORE_BUILD, when set, holds a framechat.
check_before_build() {
  [ -z "$before_build" ] || [ -x "$before_build/framechat" ] || {
    echo "no framechat in BEFORE_BUILD=$before_build" >&2; exit 2; }
}

build_targets() {  # TARGET...
  if [ ! -f "$build/CMakeCache.txt" ]; then
    local generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S "$repo" -B "$build" "${generator[@]}" >/dev/null
  fi
  cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target "$@"
}

# The floor (bench/floor_server.c) is C in a C++ project: built into the build folder, beside the
# rest, when its source is newer; sets floor_bin.
build_floor() {
  floor_bin="$build/floor_server"
  if [ ! -x "$floor_bin" ] || [ "$here/floor_server.c" -nt "$floor_bin" ]; then
    cc -O2 -Wall -Wextra -o "$floor_bin" "$here/floor_server.c"
  fi
}

# The port that a server (framechat, the floor) names on its standard error, in STDERR_FILE.
listening_port() {  # STDERR_FILE
  # The file may not exist yet: the server's shell opens it only once it runs.
  [ -f "$1" ] || return 0
  sed -n 's/^[a-z_]*: listening on port \([0-9][0-9]*\).*/\1/p' "$1"
}

# Waits until the server that writes STDERR_FILE names its port, and prints it; fails with that
# file when the process ends first or start_limit_s passes.
wait_for_port() {  # STDERR_FILE PID [NAME]
  local port=""
  for _ in $(seq $((start_limit_s * 10))); do
    port=$(listening_port "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "${3:-framechat} did not start:" >&2
  cat "$1" >&2
  return 1
}

# Starts a server that names its port on standard error, its output to /dev/null and its
# standard error to $tmp/NAME.err; adds it to pids and sets pid and port, or ends the script.
start_named() {  # NAME COMMAND...
  local name=$1
  shift
  "$@" >/dev/null 2>"$tmp/$name.err" &
  pid=$!
  pids+=("$pid")
  port=$(wait_for_port "$tmp/$name.err" "$pid" "$name") || exit 1
}

# Ends one process: SIGNAL (TERM by default), stop_limit_s to go, then SIGKILL.
stop_pid() {  # PID [SIGNAL]
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  for _ in $(seq $((stop_limit_s * 10))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Ends every process in the array pids, all signalled at once.
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  pids=()
}

# Starts framechat headless on a free port, after a command prefix that execs it (env, prlimit;
# may be empty), with ARGS, and sets server_pid and server_port; ends the script when it does not
# come up. Its standard error goes to $tmp/stderr.
start_server() {  # [PREFIX...] -- [ARGS...]
  local prefix=()
  while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
  shift
  : >"$tmp/stderr"
  "${prefix[@]}" "$build/framechat" --headless --port 0 "$@" >/dev/null 2>"$tmp/stderr" &
  server_pid=$!
  server_port=$(wait_for_port "$tmp/stderr" "$server_pid") || exit 1
}

# Ends the one server in server_pid, as stop_pid does, and clears server_pid.
stop_server() {
  [ -n "$server_pid" ] || return 0
  stop_pid "$server_pid"
  server_pid=""
}

# Runs the benchmark program TOOL of the build with ARGS, its output into $tmp/out; when it
# fails, shows that output and the server's standard error, and ends the script.
run_tool() {  # TOOL ARGS...
  "$build/$1" "${@:2}" >"$tmp/out" || {
    cat "$tmp/out"
    echo "$1 failed; framechat's standard error:" >&2
    cat "$tmp/stderr" >&2
    exit 1
  }
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A process's resident memory in KiB.
rss_kib() {  # PID
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}
