#!/usr/bin/env bash
# A soak of some hours: builds framechat and soak_load in a release build, starts one headless
# framechat for each store in STORES (without one, and with a fresh --state-dir), all at once,
# and runs soak_load against each for MINUTES: a room of PEOPLE people entering, posting,
# reloading and leaving, every stream's lines checked, the server's memory, descriptors and
# people present sampled every SAMPLE_S seconds into bench/output/soak-STORE-TIME.csv. Ends with
# each server's memory at the start, after WARMUP_MIN, at the end, and its slope over the last
# half of the run.
#
# The name grace (GRACE_MS) and the entry deadline (ENTER_DEADLINE_MS) are shortened, so that
# the names of people who left are freed many times within the run. Since every person comes
# from 127.0.0.1, the limits per address are lifted (and those of a build that has more of them,
# as its --help names them); the per-person post limit stays, far above a human rate.
#
# Settings (environment): BUILD_DIR (default: build-release), MINUTES (125), PEOPLE (200),
# STORES ("none state-dir"), SAMPLE_S (30), WARMUP_MIN (10), POST_S (30: a person's mean time
# between lines), RELOAD_MIN (4), STAY_MIN (8), HISTORY (20), GRACE_MS (30000),
# ENTER_DEADLINE_MS (20000), SEED (1).
set -euo pipefail

BUILD_DIR=${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build-release}
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
minutes=${MINUTES:-125}
people=${PEOPLE:-200}
stores=${STORES:-none state-dir}
sample_s=${SAMPLE_S:-30}
warmup_min=${WARMUP_MIN:-10}
post_s=${POST_S:-30}
reload_min=${RELOAD_MIN:-4}
stay_min=${STAY_MIN:-8}
history=${HISTORY:-20}
grace_ms=${GRACE_MS:-30000}
enter_deadline_ms=${ENTER_DEADLINE_MS:-20000}
seed=${SEED:-1}
out=$here/output
mkdir -p "$out"
stamp=$(date -u +%Y%m%d-%H%M)

if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DFRAMECHAT_BENCH=ON >/dev/null
fi
build_targets framechat soak_load

args=(--headless --port 0 --max-per-address 0 --registrations-per-minute 0 --history "$history"
      --name-grace-ms "$grace_ms" --enter-deadline-ms "$enter_deadline_ms")
help=$("$build/framechat" --help 2>&1 || true)
for option in --names-per-address --address-post-rate; do
  if grep -q -- "$option" <<<"$help"; then args+=("$option" 0); fi
done

echo "machine: $(nproc) cores, $(uname -r); $(git -C "$repo" log --oneline -1 2>/dev/null || echo 'no git')"
echo "$people people, $minutes min, a line every ${post_s} s, a reload every ${reload_min} min and a stay of"
echo "${stay_min} min on average; framechat ${args[*]}"
loads=()
for store in $stores; do
  extra=()
  case $store in
    none) ;;
    state-dir) mkdir -p "$tmp/state"; extra=(--state-dir "$tmp/state") ;;
    *) echo "unknown store $store (none, state-dir)" >&2; exit 2 ;;
  esac
  start_named "$store" "$build/framechat" "${args[@]}" "${extra[@]}"
  base=$out/soak-$store-$stamp
  echo "== $store: framechat pid $pid, port $port; samples in $base.csv"
  "$build/soak_load" --port "$port" --pid "$pid" --people "$people" --minutes "$minutes" \
    --sample-seconds "$sample_s" --warmup-minutes "$warmup_min" --post-seconds "$post_s" \
    --reload-minutes "$reload_min" --stay-minutes "$stay_min" --seed "$seed" --csv "$base.csv" \
    >"$base.txt" 2>"$base.faults" &
  loads+=("$store:$!:$base")
done

status=0
for load in "${loads[@]}"; do
  IFS=: read -r store load_pid base <<<"$load"
  wait "$load_pid" || { echo "soak_load for $store failed" >&2; status=1; }
  cp "$tmp/$store.err" "$base.server-err"
  echo
  echo "== $store"
  grep -v '^summary' "$base.txt" || true
  head -n 20 "$base.faults"
done
exit "$status"
