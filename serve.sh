#!/usr/bin/env bash
# Installs what is missing, builds framechat, and starts it with the given arguments
# (for example --port 8080, or --headless on a server without a display).
set -euo pipefail
cd "$(dirname "$0")"
./install-deps.sh
cmake -S . -B build -G Ninja -DFRAMECHAT_TESTS=OFF -DFRAMECHAT_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target framechat
exec build/framechat "$@"
