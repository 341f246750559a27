#!/usr/bin/env bash
# Installs what is missing, builds framechat and framechat-window (the same server with its
# window, which framechat hands over to on a display), and starts framechat with the given
# arguments (for example --port 8080, or --headless on a server without a display). The build is
# quiet: its output goes to build/serve-build.log, which is shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")"
./install-deps.sh
mkdir -p build
log=build/serve-build.log
if ! { cmake -S . -B build -G Ninja -DFRAMECHAT_TESTS=OFF -DFRAMECHAT_BENCH=OFF &&
       cmake --build build -j "$(nproc)" --target framechat framechat-window; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "serve.sh: the build failed; the lines above are its log ($log)" >&2
  exit 1
fi
exec build/framechat "$@"
