# What the benchmarks share: building their targets, reading the port that a framechat started
# with --port 0 names on its standard error, stopping what they started, a median and a
# process's memory. Sourced, not run.

build_targets() {  # TARGET...
  if [ ! -f "$build/CMakeCache.txt" ]; then
    local generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    cmake -S "$repo" -B "$build" "${generator[@]}" >/dev/null
  fi
  cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target "$@"
}

listening_port() {  # STDERR_FILE
  sed -n 's/^framechat: listening on port \([0-9][0-9]*\).*/\1/p' "$1"
}

# Waits until the framechat that writes STDERR_FILE names its port, and prints it; fails with
# that file when the process ends first or start_limit_s passes.
wait_for_port() {  # STDERR_FILE PID
  local port=""
  for _ in $(seq $((start_limit_s * 10))); do
    port=$(listening_port "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "framechat did not start:" >&2
  cat "$1" >&2
  return 1
}

# Ends every process in the array pids: SIGTERM, stop_limit_s to go, then SIGKILL.
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq $((stop_limit_s * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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

# Ends the one server in server_pid, as stop_all does, and clears server_pid.
stop_server() {
  [ -n "$server_pid" ] || return 0
  pids=("$server_pid")
  stop_all
  server_pid=""
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A process's resident memory in KiB.
rss_kib() {  # PID
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}
