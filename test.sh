#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the normal build and in
# the AddressSanitizer/UBSan build, both with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")"
./install-deps.sh --tests

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DFRAMECHAT_TESTS=ON -DFRAMECHAT_BENCH=ON -DFRAMECHAT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan -DFRAMECHAT_SANITIZE=ON
