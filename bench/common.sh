# What both benchmarks share: building their targets, and reading the port that a framechat
# started with --port 0 names on its standard error. Sourced, not run.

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
